/*
 * Runs DefaultKalventoProfileAdapter over a real PelloraKalventoProfileRuntime, with the app
 * reduced to in-memory members behind the hooks and the official profile file on disk in a
 * temporary directory. The core is a lambda that logs what it was asked to load and refuses text
 * containing "refused". The tests drive apply and deactivate, then compare the file, the profile
 * list, the current id and the logs with what a completed or undone switch must leave.
 */
#include "service/official_profile.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

// The app state the runtime works on, in memory, with a core that accepts
// or refuses what it is given.
class OfficialProfileTest : public ::testing::Test {
 protected:
  // The lambdas capture this and read the members when called, so a test may change profiles_,
  // current_ or deleteReply_ after the runtime was built.
  OfficialProfileHooks hooks() {
    OfficialProfileHooks h;
    h.profileFile = dir_.filePath("profiles/-2026081401.yaml");
    h.providersDirectory = dir_.filePath("profiles/providers/-2026081401");
    h.profiles = [this] { return profiles_; };
    h.putAndWait = [this](Profile p) -> QCoro::Task<void> {
      for (Profile& q : profiles_)
        if (q.id == p.id) {
          q = p;
          co_return;
        }
      profiles_.append(p);
    };
    h.delAndWait = [this](qint64 id) -> QCoro::Task<void> {
      profiles_.removeIf([id](const Profile& p) { return p.id == id; });
      co_return;
    };
    h.currentProfileId = [this] { return current_; };
    h.setCurrentProfileId = [this](std::optional<qint64> id) { current_ = id; };
    h.saveConfig = [this]() -> QCoro::Task<void> {
      ++saves_;
      co_return;
    };
    // Logs the file text when the official profile is current and its file opens, otherwise the
    // current id as a number (0 for none). The log thus shows both which profile the core was
    // given and what the file held at that moment.
    h.applyCurrentProfile = [this]() -> QCoro::Task<bool> {
      QFile f(dir_.filePath("profiles/-2026081401.yaml"));
      applied_.append(current_ == kOfficialProfileId && f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll())
                                                                                    : QString::number(current_.value_or(0)));
      co_return !applied_.last().contains("refused");
    };
    // Only records the path and leaves the disk alone; the reply is an error text, empty for
    // success.
    h.deleteFile = [this](QString path) -> QCoro::Task<QString> {
      deleted_.append(path);
      co_return deleteReply_;
    };
    return h;
  }
  KalventoCachedConfig line(const QString& yaml) {
    return {7, QString(64, 'a'), 1, QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc(), yaml};
  }
  // The marker keeps a missing file apart from an empty one.
  QString officialText() {
    QFile f(dir_.filePath("profiles/-2026081401.yaml"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString("<none>");
  }
  // Returns the restored flag of the exception, or nullopt when apply succeeded. Comparing with
  // false therefore also proves that apply threw.
  std::optional<bool> applyFails(const QString& yaml, std::function<bool()> current = [] { return true; }) {
    try {
      Await(adapter_.apply(line(yaml), current));
    } catch (const KalventoProfileApplyException& e) {
      EXPECT_EQ(e.message(), "新线路无法加载，已保留上一次可用线路");
      return e.restored;
    }
    return std::nullopt;
  }

  QTemporaryDir dir_;
  QList<Profile> profiles_;
  std::optional<qint64> current_;
  int saves_ = 0;
  QStringList applied_, deleted_;
  QString deleteReply_;
  QList<bool> switching_;
  // Stays below dir_, because hooks() already builds paths from it while the members are being
  // initialised.
  PelloraKalventoProfileRuntime runtime_{hooks()};
  DefaultKalventoProfileAdapter adapter_{runtime_, [this](bool on) { switching_.append(on); }};
};

TEST_F(OfficialProfileTest, AppliesTheLineAsTheCurrentOfficialProfile) {
  Profile home = Profile::normal(QString("Home"));
  profiles_ = {home};
  current_ = home.id;
  EXPECT_EQ(Await(adapter_.apply(line("proxies: []\n"), [] { return true; })).profileId, kOfficialProfileId);
  EXPECT_EQ(current_, kOfficialProfileId);
  EXPECT_EQ(officialText(), "proxies: []\n");
  const std::optional<Profile> entry = getProfile(profiles_, kOfficialProfileId);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->label, "Tellurio线路");
  EXPECT_FALSE(entry->autoUpdate);
  EXPECT_EQ(entry->autoUpdateDuration, std::chrono::seconds(86'400));
  // A single entry with the new text: the file was in place before the core was asked, and the
  // core was asked once.
  EXPECT_EQ(applied_, QStringList{"proxies: []\n"});
  EXPECT_EQ(switching_, (QList<bool>{true, false}));
}

TEST_F(OfficialProfileTest, AFirstLineTheCoreRefusesLeavesNothingBehind) {
  Profile home = Profile::normal(QString("Home"));
  profiles_ = {home};
  current_ = home.id;
  // No official line existed before, so restored is false even though Home becomes current again.
  EXPECT_EQ(applyFails("refused line"), false);
  EXPECT_EQ(officialText(), "<none>");
  EXPECT_EQ(profiles_.size(), 1);
  EXPECT_EQ(current_, home.id);
  // The second entry is Home's id: after the refusal the core is given the previous profile again.
  EXPECT_EQ(applied_, (QStringList{"refused line", QString::number(home.id)}));
  EXPECT_EQ(switching_, (QList<bool>{true, false}));
}

TEST_F(OfficialProfileTest, ARefusedReplacementBringsTheWorkingLineBack) {
  Await(adapter_.apply(line("working line"), [] { return true; }));
  Profile kept = *getProfile(profiles_, kOfficialProfileId);
  // Changes the stored entry after the first apply, so the test can tell a restored entry from a
  // freshly staged one.
  kept.currentGroupName = "Auto";
  Await(runtime_.activate(kept));
  applied_.clear();
  EXPECT_EQ(applyFails("refused line"), true);
  EXPECT_EQ(officialText(), "working line");
  EXPECT_EQ(getProfile(profiles_, kOfficialProfileId)->currentGroupName, "Auto");
  EXPECT_EQ(current_, kOfficialProfileId);
  EXPECT_EQ(applied_, (QStringList{"refused line", "working line"}));
}

TEST_F(OfficialProfileTest, AnAccountChangeRollsBackAndAnOversizedFileChangesNothing) {
  Await(adapter_.apply(line("working line"), [] { return true; }));
  // The check passes on the first call (1 < 2) and fails from the second on (2 < 2).
  int calls = 0;
  // Current before the activation, gone right after it.
  EXPECT_EQ(applyFails("new line", [&] { return ++calls < 2; }), true);
  EXPECT_EQ(officialText(), "working line");
  EXPECT_EQ(applyFails("new line", [] { return false; }), true);
  EXPECT_EQ(officialText(), "working line");

  QFile f(dir_.filePath("profiles/-2026081401.yaml"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // One byte above the limit. The previous bytes cannot be kept for a rollback, so the switch has
  // to fail before it touches the file or the core.
  f.write(QByteArray(kMaxLineConfigBytes + 1, '#'));
  f.close();
  applied_.clear();
  EXPECT_EQ(applyFails("new line"), false);
  EXPECT_EQ(QFileInfo(f.fileName()).size(), kMaxLineConfigBytes + 1);
  EXPECT_TRUE(applied_.isEmpty());
  EXPECT_EQ(applyFails(""), false);
}

TEST_F(OfficialProfileTest, DeactivateHandsTheSlotBack) {
  Profile home = Profile::normal(QString("Home"));
  profiles_ = {home};
  Await(adapter_.apply(line("line"), [] { return true; }));
  Await(adapter_.deactivate());
  // current_ was unset before the apply, so Home is picked from the profile list and not from a
  // remembered id.
  EXPECT_EQ(current_, home.id);
  EXPECT_FALSE(getProfile(profiles_, kOfficialProfileId));
  EXPECT_EQ(officialText(), "<none>");
  // Only the providers directory goes through the core's deletion; the profile file disappears
  // without it.
  EXPECT_EQ(deleted_, QStringList{dir_.filePath("profiles/providers/-2026081401")});

  profiles_.clear();
  Await(adapter_.apply(line("line"), [] { return true; }));
  // The refusal must reach the caller as an AppError, yet the current id, entry and file are still
  // given up and the switching flag still falls back to false.
  deleteReply_ = "permission denied";
  switching_.clear();
  try {
    Await(adapter_.deactivate());
    ADD_FAILURE() << "a refused deletion passed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "permission denied");
  }
  EXPECT_EQ(current_, std::nullopt);
  EXPECT_TRUE(profiles_.isEmpty());
  EXPECT_EQ(officialText(), "<none>");
  EXPECT_EQ(switching_, (QList<bool>{true, false}));
}

}  // namespace
}  // namespace kalvento
