/*
 * Runs handleEvaluate on short scripts and checks what comes back: the returned map, the change
 * made to the caller's map, or the AppError thrown. The cases cover a normal override, errors from
 * the engine, the names a script can see, and a script that never ends.
 */
#include "common/script_eval.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "common/app_error.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using json = nlohmann::ordered_json;
using testing::Await;

TEST(ScriptEval, MainMakesTheNewConfiguration) {
  json config = {{"mixed-port", 7890}, {"proxies", json::array()}};
  const json out = Await(handleEvaluate(
      "function main(c) { c.proxies.push({name: 'x'}); c['mode'] = 'rule'; return c; }", config));
  EXPECT_EQ(config["proxy-providers"], json::object());  // the caller's map gets the empty providers
  EXPECT_EQ(out["proxies"][0]["name"], "x");
  EXPECT_EQ(out["mode"], "rule");
  // ordered_json iterates in insertion order, so begin() is the first key of the returned object,
  // here still the input's first.
  EXPECT_EQ(out.begin().key(), "mixed-port");
  // Existing providers stay; a main without a map result gives the input back.
  json kept = {{"proxy-providers", {{"p", 1}}}};
  EXPECT_EQ(Await(handleEvaluate("function main(c) { return 5; }", kept)), kept);
}

TEST(ScriptEval, ErrorsCarryTheEngineText) {
  json config = json::object();
  try {
    Await(handleEvaluate("function main(c) { throw new Error('bad override'); }", config));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_NE(e.message().indexOf("bad override"), -1) << e.message().toStdString();
  }
  // The missing brace is a syntax error, so this fails before main can be called, unlike the throw
  // above.
  EXPECT_THROW(Await(handleEvaluate("function main(c) { return c", config)), AppError);
}

TEST(ScriptEval, NoHostObjectsAreReachable) {
  json config = json::object();
  // typeof on an undeclared name gives "undefined" instead of throwing, so one script can ask
  // about all the names.
  const json out = Await(handleEvaluate(
      "function main(c) { return {console: typeof console, print: typeof print, qt: typeof Qt, gc: typeof gc,"
      " xhr: typeof XMLHttpRequest, require: typeof require, tr: typeof qsTr}; }",
      config));
  for (const auto& [k, v] : out.items()) EXPECT_EQ(v, "undefined") << k;
}

TEST(ScriptEval, ALoopingScriptIsInterrupted) {
  json config = json::object();
  QElapsedTimer t;
  t.start();
  try {
    // The loop never returns, so only an interruption can end it; 200 ms keeps the test short.
    Await(handleEvaluate("function main(c) { for (;;) {} }", config, std::chrono::milliseconds(200)));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SCRIPT_TIMEOUT");
  }
  EXPECT_LT(t.elapsed(), 15000);
}

}  // namespace
}  // namespace kalvento
