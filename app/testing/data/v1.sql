-- A database file of schema version 1: rules hold one kernel rule line each,
-- there are no proxy groups and no icon records.
CREATE TABLE "profiles" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, "current_group_name" TEXT NULL,
  "url" TEXT NOT NULL, "last_update_date" INTEGER NULL, "overwrite_type" TEXT NOT NULL, "script_id" INTEGER NULL,
  "auto_update_duration_millis" INTEGER NOT NULL, "subscription_info" TEXT NULL,
  "auto_update" INTEGER NOT NULL CHECK ("auto_update" IN (0, 1)), "selected_map" TEXT NOT NULL,
  "unfold_set" TEXT NOT NULL, "order" INTEGER NULL, PRIMARY KEY ("id"));
CREATE TABLE "scripts" ("id" INTEGER NOT NULL, "label" TEXT NOT NULL, "last_update_time" INTEGER NOT NULL,
  PRIMARY KEY ("id"));
CREATE TABLE "rules" ("id" INTEGER NOT NULL, "value" TEXT NOT NULL, PRIMARY KEY ("id"));
CREATE TABLE "profile_rule_mapping" ("id" TEXT NOT NULL,
  "profile_id" INTEGER NULL REFERENCES profiles (id) ON DELETE CASCADE,
  "rule_id" INTEGER NOT NULL REFERENCES rules (id) ON DELETE CASCADE,
  "scene" TEXT NULL, "order" TEXT NULL, PRIMARY KEY ("id"));
CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, "order");

INSERT INTO profiles VALUES (5, 'home', NULL, 'https://example.invalid/sub', 1704067200, 'standard', NULL,
  86400000, '{"upload":1,"download":2,"total":3,"expire":4}', 1, '{"G":"a"}', '["G"]', 0);
INSERT INTO scripts VALUES (9, 'tweak', 1704067200);
INSERT INTO rules VALUES (1, 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve');
INSERT INTO rules VALUES (2, 'DOMAIN-SUFFIX,example.com,Proxy');
INSERT INTO rules VALUES (3, 'RULE-SET,ads,REJECT');
INSERT INTO rules VALUES (4, 'MATCH,DIRECT');
INSERT INTO rules VALUES (6, 'SRC-IP-CIDR,192.168.0.0/16,DIRECT,src');
INSERT INTO profile_rule_mapping VALUES ('5_1_added', 5, 1, 'added', 'a0');
INSERT INTO profile_rule_mapping VALUES ('5_2_added', 5, 2, 'added', 'a1');
INSERT INTO profile_rule_mapping VALUES ('5_3_added', 5, 3, 'added', 'a2');
INSERT INTO profile_rule_mapping VALUES ('4', NULL, 4, NULL, 'a0');
INSERT INTO profile_rule_mapping VALUES ('5_6_disabled', 5, 6, 'disabled', NULL);
PRAGMA user_version = 1;
