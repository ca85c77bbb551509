// settings.json on disk: the settings step of start-up, Write and Read, in a scratch working
// directory.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "app/models.h"
#include "device_sim.h"
#include "private_tmpfs.h"

namespace quarno {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::regex uuidForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::optional<std::string> fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void putFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::set<std::string> directoryEntries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// Each test runs in its own empty working directory.
class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    char pattern[] = "/tmp/quarno-models-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;

 private:
  fs::path previous_;
};

// What the settings step makes of each file. `rewritten` is what the file holds afterwards when
// start-up replaced it (with "DEV" for the fresh device id), nothing when it stays as it was.
struct StartCase {
  std::string name;
  std::optional<std::string> file;        // nothing: no file at all
  std::function<void(Settings&)> change;  // from the defaults; ConDev "DEV" is the fresh id
  std::optional<std::string> rewritten;
};

const std::string defaultFile =
    R"({"ConEn":false,"ConUID":"","ConDev":"DEV","ConAlias":"QUARNO-1","ConAlert":false,)"
    R"("ConAlertVal":1,"ConAlertSens":0,"ConAlertTimeout":5})";

std::string withAlias(std::string file, const std::string& alias) {
  return std::regex_replace(file, std::regex("QUARNO-1"), alias);
}

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class SettingsStep : public SettingsFile, public testing::WithParamInterface<StartCase> {};

TEST_P(SettingsStep, loadsTheFileOrWritesTheRecordBack) {
  const StartCase& c = GetParam();
  if (c.file) putFile("settings.json", *c.file);

  SharedSettings shared;
  loadSettings(shared);
  Settings loaded = shared.copy();

  // A device id that the file doesn't give is a fresh one.
  std::string fresh = loaded.ConDev;
  Settings expected = defaultSettings("DEV");
  if (c.change) c.change(expected);
  if (expected.ConDev == "DEV") {
    EXPECT_TRUE(std::regex_match(fresh, uuidForm)) << fresh;
    expected.ConDev = fresh;
  }
  EXPECT_EQ(settingsJson(loaded), settingsJson(expected));

  auto after = fileText("settings.json");
  ASSERT_TRUE(after);
  if (c.rewritten) {
    EXPECT_EQ(*after, std::regex_replace(*c.rewritten, std::regex("DEV"), fresh));
  } else {
    EXPECT_EQ(after, c.file) << "a file that reads well is not rewritten";
  }
  EXPECT_EQ(directoryEntries("."), std::set<std::string>{"settings.json"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Start, SettingsStep, testing::Values(
    StartCase{"noFile", std::nullopt, {}, defaultFile},
    StartCase{"emptyObject", "{}", {}, std::nullopt},
    StartCase{"onlyNull", "null", {}, std::nullopt},
    StartCase{"emptyFile", "", {}, defaultFile},
    StartCase{"syntaxError", R"({"ConAlias":"Lab",)", {}, defaultFile},
    StartCase{"byteOrderMark", "\xEF\xBB\xBF{\"ConAlias\":\"Lab\"}", {}, defaultFile},
    StartCase{"topLevelArray", R"([{"ConAlias":"Lab"}])", {}, defaultFile},
    StartCase{"aliasWithStringAlertValue", R"({"ConAlias":"Lab","ConAlertVal":"3"})",
              [](Settings& s) { s.ConAlias = "Lab"; }, withAlias(defaultFile, "Lab")},
    StartCase{"fraction", R"({"ConAlertVal":2.5})", {}, defaultFile},
    StartCase{"exponent", R"({"ConAlertVal":1e3})", {}, defaultFile},
    StartCase{"beyondInt64", R"({"ConAlertVal":9223372036854775808})", {}, defaultFile},
    StartCase{"mismatchKeepsOtherMembers", R"({"ConDev":"d-1","ConAlertTimeout":false,"ConAlertSens":-2})",
              [](Settings& s) { s.ConDev = "d-1"; s.ConAlertSens = -2; },
              std::regex_replace(std::regex_replace(defaultFile, std::regex("DEV"), "d-1"),
                                 std::regex("\"ConAlertSens\":0"), "\"ConAlertSens\":-2")},
    StartCase{"lowerCaseKey", R"({"conen":true})", [](Settings& s) { s.ConEn = true; }, std::nullopt},
    StartCase{"escapedAmpersand", R"({"ConAlias":"A\u0026B"})", [](Settings& s) { s.ConAlias = "A&B"; }, std::nullopt},
    StartCase{"aliasNull", R"({"ConAlias":null})", {}, std::nullopt},
    StartCase{"aliasEmpty", R"({"ConAlias":""})", [](Settings& s) { s.ConAlias = ""; }, std::nullopt},
    StartCase{"unknownMembers", R"({"Extra":{"a":1},"ConDev":"d-2"})", [](Settings& s) { s.ConDev = "d-2"; }, std::nullopt},
    StartCase{"wholeRecord",
              R"({"ConEn":true,"ConUID":"u","ConDev":"d","ConAlias":"Lab","ConAlert":true,"ConAlertVal":-7,"ConAlertSens":3,"ConAlertTimeout":0})",
              [](Settings& s) { s = {true, "u", "d", "Lab", true, -7, 3, 0}; }, std::nullopt}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.name; });
// clang-format on

TEST_F(SettingsFile, deviceIdOfTheFirstStartIsReadAtTheNext) {
  SharedSettings first;
  loadSettings(first);
  auto created = fileText("settings.json");

  SharedSettings second;
  loadSettings(second);
  EXPECT_EQ(second.copy().ConDev, first.copy().ConDev);
  EXPECT_TRUE(std::regex_match(first.copy().ConDev, uuidForm));
  EXPECT_EQ(fileText("settings.json"), created);
}

TEST_F(SettingsFile, writeReadRoundTripAndUnknownMembersAreDropped) {
  putFile("settings.json", R"({"Extra":1,"ConAlias":"A\u0026B","ConEn":true,"more":[null]})");
  Settings settings = defaultSettings("d");
  ASSERT_TRUE(Read(settings));
  EXPECT_EQ(settings.ConAlias, "A&B");
  ASSERT_TRUE(Write(settings));

  auto text = fileText("settings.json");
  EXPECT_EQ(text, settingsJson(settings));
  EXPECT_NE(text->find(R"("ConAlias":"A\u0026B")"), std::string::npos);
  EXPECT_EQ(text->find("Extra"), std::string::npos);
  EXPECT_EQ(text->find("more"), std::string::npos);

  Settings again = defaultSettings("other");
  ASSERT_TRUE(Read(again));
  EXPECT_EQ(again, settings);
}

TEST_F(SettingsFile, readFailuresLeaveTheRecordUntouched) {
  Settings settings = defaultSettings("d");
  EXPECT_EQ(Read(settings).error(), SettingsError::unreadable) << "no file";
  fs::create_directory("settings.json");
  EXPECT_EQ(Read(settings).error(), SettingsError::unreadable) << "a directory";
  fs::remove("settings.json");
  ASSERT_EQ(::mkfifo("settings.json", 0644), 0);
  EXPECT_EQ(Read(settings).error(), SettingsError::unreadable) << "a FIFO, without waiting for a writer";
  fs::remove("settings.json");
  putFile("settings.json", R"({"ConAlias":"x")");
  EXPECT_EQ(Read(settings).error(), SettingsError::malformed);
  EXPECT_EQ(settings, defaultSettings("d"));
}

TEST_F(SettingsFile, failedWriteLeavesOldFileAndNoTemporary) {
  // settings.json a directory: the rename over it fails.
  fs::create_directory("settings.json");
  EXPECT_EQ(Write(defaultSettings("d")).error(), SettingsError::unwritable);
  EXPECT_EQ(directoryEntries("."), std::set<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_empty("settings.json"));
  fs::remove("settings.json");

  // The disk fills up in the middle of the write (a file size limit in a child process).
  Settings old = defaultSettings("old");
  ASSERT_TRUE(Write(old));
  Settings big = defaultSettings("new");
  big.ConAlias = std::string(100000, 'x');
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    if (!test::dieWithParent(parent)) ::_exit(1);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = Write(big);
    ::_exit(!written && written.error() == SettingsError::unwritable ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write reports its failure";
  EXPECT_EQ(fileText("settings.json"), settingsJson(old));
  EXPECT_EQ(directoryEntries("."), std::set<std::string>{"settings.json"});
}

// What a store keeps in memory is what the file now reads as, taken from the text written: a
// byte that isn't UTF-8 comes back as U+FFFD, as a read of the file gives it.
TEST_F(SettingsFile, writeAndKeepGivesTheRecordAsTheFileReads) {
  Settings posted = defaultSettings("d");
  posted.ConAlias = "Lab \xFF & Co";
  auto kept = writeAndKeep(posted);
  ASSERT_TRUE(kept);
  Settings read;
  ASSERT_TRUE(Read(read));
  EXPECT_EQ(*kept, read);
  EXPECT_EQ(kept->ConAlias, "Lab \xEF\xBF\xBD & Co");
  EXPECT_EQ(fileText("settings.json"), settingsJson(posted));

  fs::remove("settings.json");
  fs::create_directory("settings.json");
  EXPECT_EQ(writeAndKeep(posted).error(), SettingsError::unwritable);
}

// settings.json bound from elsewhere into a directory that takes new files, as a container's
// volume (-v ./settings.json:/app/settings.json): no rename can replace a mount point, so the
// file is rewritten where it stands, longer and shorter, and no temporary file stays behind.
TEST_F(SettingsFile, fileBoundIntoAWritableDirectoryIsRewrittenThroughTheMount) {
  if (std::string why = test::enterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  fs::create_directory("host");
  fs::create_directory("app");
  putFile("host/settings.json", settingsJson(defaultSettings("old")));
  putFile("app/settings.json", "");
  test::BindMount bound((dir_ / "host/settings.json").string(), (dir_ / "app/settings.json").string());
  test::ScopedWorkingDir inApp((dir_ / "app").string());

  Settings longer = defaultSettings("new");
  longer.ConAlias = std::string(5000, 'x');
  Settings shorter = defaultSettings("new");
  shorter.ConAlias = "short";
  for (const Settings& next : {longer, shorter}) {
    EXPECT_TRUE(Write(next));
    EXPECT_EQ(fileText("../host/settings.json"), settingsJson(next));
    EXPECT_EQ(directoryEntries("."), std::set<std::string>{"settings.json"});
  }
}

// The shared record's two locks: a reader during a change (one whose write waits for the disk)
// gets the record as it was at once; changes run one after the other, each from the record
// that the one before left.
TEST(SharedSettings, readersDontWaitForAChangeAndChangesRunInTurn) {
  using namespace std::chrono_literals;
  SharedSettings shared;
  const Settings before = defaultSettings("dev");
  shared.update([&](Settings& s) { s = before; });

  std::promise<void> firstEntered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    shared.update([&](Settings& s) {
      s.ConAlias = "first";
      firstEntered.set_value();
      released.wait();  // the disk takes its time
    });
  });
  firstEntered.get_future().wait();
  std::atomic<bool> secondStarted{false};
  std::string secondSaw;
  std::thread second([&] {
    shared.update([&](Settings& s) {
      secondStarted = true;
      secondSaw = s.ConAlias;
      s.ConAlertVal = 2;
    });
  });

  auto reader = std::async(std::launch::async, [&] { return std::pair(*shared.json(), shared.copy()); });
  const bool answered = reader.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "a reader waited for the change in progress";
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondStarted.load()) << "a second change ran beside the first";
  release.set_value();
  first.join();
  second.join();

  auto [json, record] = reader.get();
  if (answered) {
    EXPECT_EQ(json, settingsJson(before));
    EXPECT_EQ(record, before);
  }
  EXPECT_EQ(secondSaw, "first") << "the second change started from the record the first left";
  Settings after = before;
  after.ConAlias = "first";
  after.ConAlertVal = 2;
  EXPECT_EQ(shared.copy(), after);
  EXPECT_EQ(*shared.json(), settingsJson(after));
}

TEST_F(SettingsFile, killedWriterNeverLeavesATornFile) {
  Settings first = defaultSettings("first");
  first.ConAlias = std::string(1 << 20, 'a');
  Settings second = defaultSettings("second");
  second.ConAlias = std::string(1 << 19, 'b');
  ASSERT_TRUE(Write(first));

  std::mt19937 random(std::random_device{}());
  std::set<std::string> seen;
  const pid_t parent = ::getpid();
  for (int round = 0; round < 25; ++round) {
    pid_t writer = ::fork();
    if (writer == 0) {
      if (!test::dieWithParent(parent)) ::_exit(1);
      for (unsigned n = 0;; ++n) (void)Write(n % 2 ? first : second);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(1000, 40000)(random));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);

    Settings read = defaultSettings("-");
    ASSERT_TRUE(Read(read)) << "round " << round;
    ASSERT_TRUE(read == first || read == second) << "round " << round;
    seen.insert(read.ConDev);
  }
  // A killed writer may leave its temporary file; settings.json is whole in every round.
  RecordProperty("contentsSeen", static_cast<int>(seen.size()));
}

// A new settings.json is the owner's alone, whatever the umask (it holds the cloud account's
// credential); an existing one keeps what its owner chose.
TEST_F(SettingsFile, newFileIsPrivateAndAnExistingOneKeepsModeAndOwner) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    mode_t previous = ::umask(mask);
    auto written = Write(defaultSettings("d"));
    ::umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status("settings.json").permissions(), static_cast<fs::perms>(0600 & ~mask))
        << "umask " << std::oct << mask;
    fs::remove("settings.json");
  }

  putFile("settings.json", "{}");
  ASSERT_EQ(::chmod("settings.json", 0600), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown("settings.json", 65534, 65534), 0);
  }
  ASSERT_TRUE(Write(defaultSettings("d")));
  struct stat info {};
  ASSERT_EQ(::stat("settings.json", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
  EXPECT_EQ(fileText("settings.json"), settingsJson(defaultSettings("d")));
}

TEST_F(SettingsFile, symbolicLinkStaysAndItsTargetIsReplaced) {
  fs::create_directory("conf");
  putFile("conf/live.json", "{}");
  fs::create_symlink("conf/live.json", "settings.json");
  ASSERT_TRUE(Write(defaultSettings("d")));
  EXPECT_TRUE(fs::is_symlink("settings.json"));
  EXPECT_EQ(fileText("conf/live.json"), settingsJson(defaultSettings("d")));
  EXPECT_EQ(directoryEntries("conf"), std::set<std::string>{"live.json"});
}

// A settings.json that is a symbolic link: followed only where the link's owner also owns the
// file it names, or the process owns the link. Needs root to give files to another user.
TEST_F(SettingsFile, symbolicLinkIsFollowedOnlyWhereItsOwnerOwnsTheTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link or its target to another user";
  constexpr uid_t us = 0, other = 65534;
  struct Case {
    std::string name;
    uid_t linkOwner;
    std::optional<uid_t> targetOwner;  // nothing: the target is missing
    bool followed;
  } cases[] = {
      {"anotherUsersLinkToOurFile", other, us, false},
      {"anotherUsersLinkToTheirFile", other, other, true},
      {"ourLinkToAnotherUsersFile", us, other, true},
      {"anotherUsersLinkToNothing", other, std::nullopt, false},
      {"ourLinkToNothing", us, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory(c.name);
    const std::string target = c.name + "/target.json";
    if (c.targetOwner) {
      putFile(target, "{\"ConAlias\":\"kept\"}");
      ASSERT_EQ(::chown(target.c_str(), *c.targetOwner, *c.targetOwner), 0);
    }
    fs::create_symlink(target, "settings.json");
    ASSERT_EQ(::lchown("settings.json", c.linkOwner, c.linkOwner), 0);

    Settings read = defaultSettings("d");
    EXPECT_EQ(Read(read).has_value(), c.followed && c.targetOwner.has_value());
    EXPECT_EQ(Write(defaultSettings("d")).has_value(), c.followed);
    EXPECT_TRUE(fs::is_symlink("settings.json"));
    if (c.followed) {
      EXPECT_EQ(fileText(target), settingsJson(defaultSettings("d")));
    } else {
      EXPECT_EQ(fileText(target),
                c.targetOwner ? std::optional<std::string>("{\"ConAlias\":\"kept\"}") : std::nullopt);
    }
    EXPECT_EQ(directoryEntries(c.name).size(), c.targetOwner || c.followed ? 1u : 0u)
        << "no temporary file left";
    fs::remove("settings.json");
  }
}

// Runs `step` in a child process as the unprivileged user nobody (as root) or as ourselves,
// and returns its exit status.
int runAsUnprivileged(const std::function<int()>& step) {
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(99);
    if (!test::dieWithParent(parent)) ::_exit(98);
    ::_exit(step());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A directory that the user may not write, holding a settings.json that they may: no temporary
// file can be made beside it, so start-up rewrites the file where it stands.
TEST_F(SettingsFile, startRewritesInPlaceWhereNoTemporaryFileCanBeMade) {
  putFile("settings.json", "not JSON");
  ASSERT_EQ(::chmod("settings.json", 0644), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown("settings.json", 65534, 65534), 0);
    ASSERT_EQ(::chmod(".", 0755), 0);  // nobody may enter and read, not write
  } else {
    ASSERT_EQ(::chmod(".", 0555), 0);
  }
  int status = runAsUnprivileged([] {
    SharedSettings shared;
    loadSettings(shared);  // ends the process with status 1 when it fails
    return 0;
  });
  ASSERT_EQ(::chmod(".", 0755), 0);
  EXPECT_EQ(status, 0) << "start-up gave up where writing in place would work";
  Settings written = defaultSettings("-");
  ASSERT_TRUE(Read(written)) << fileText("settings.json").value_or("");
  EXPECT_TRUE(std::regex_match(written.ConDev, uuidForm));
  EXPECT_EQ(fileText("settings.json"), settingsJson(defaultSettings(written.ConDev)));
  EXPECT_EQ(fs::status("settings.json").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  EXPECT_EQ(directoryEntries("."), std::set<std::string>{"settings.json"});
}

TEST_F(SettingsFile, startRemovesTemporaryFilesOfWritersThatAreGone) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string running = std::to_string(::getppid());
  const std::string leftover = ".settings.json." + std::to_string(gone) + ".3.tmp";
  const std::set<std::string> kept = {
      ".settings.json." + running + ".0.tmp",  // its writer may still finish
      ".settings.json.tmp",                    // not a name of ours
      ".settings.json." + std::to_string(gone) + ".x.tmp",
      ".other.json." + std::to_string(gone) + ".0.tmp",
  };
  putFile(leftover, "{");
  for (const std::string& name : kept) putFile(name, "{");
  putFile("settings.json", "{}");

  SharedSettings shared;
  loadSettings(shared);
  std::set<std::string> expected = kept;
  expected.insert("settings.json");
  EXPECT_EQ(directoryEntries("."), expected);
}

// The settings step of the real program as PID 1 of a PID namespace of its own, as in a
// container: every temporary file that no live writer holds goes, the form of earlier
// versions included (its number is the writer's process id, here also the program's own); one
// that a live process holds stays, and so do names of other forms.
TEST_F(SettingsFile, startAsPid1RemovesEveryTemporaryFileThatNoWriterHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  const std::set<std::string> leftovers = {
      ".settings.json.1.0.tmp",  // earlier versions: the pid of a writer
      ".settings.json.1.41.tmp",
      ".settings.json.3999999.2.tmp",           // a pid that no process can have
      ".settings.json.0123456789abcdef.0.tmp",  // per start
      ".settings.json.fedcba9876543210.17.tmp",
  };
  const std::string held = ".settings.json.00112233aabbccdd.1.tmp";
  const std::set<std::string> otherNames = {".settings.json.tmp", ".other.json.1.0.tmp",
                                            ".settings.json.1.x.tmp"};
  for (const std::string& name : leftovers) putFile(name, "{");
  for (const std::string& name : otherNames) putFile(name, "{");
  // A writer of another instance at work: it holds its temporary file locked.
  putFile(held, "{");
  test::Fd writer(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  // Without settings.json the start writes the defaults, after the clean-up.
  test::Process quarno({"unshare", "--pid", "--fork", "--kill-child", QUARNO_BIN, "/dev/null"});
  ASSERT_TRUE(test::waitUntil([] { return fs::exists("settings.json"); }))
      << "the program never wrote settings.json";

  std::set<std::string> expected = otherNames;
  expected.insert(held);
  expected.insert("settings.json");
  EXPECT_EQ(directoryEntries("."), expected);
}

// A start-up clean-up that runs again and again beside a writer of another process never takes
// a temporary file from under it: every write succeeds and the last one is in the file.
TEST_F(SettingsFile, cleanUpBesideAWriterNeverFailsItsWrites) {
  ASSERT_TRUE(Write(defaultSettings("start")));
  const pid_t parent = ::getpid();
  pid_t cleaner = ::fork();
  if (cleaner == 0) {
    if (!test::dieWithParent(parent)) ::_exit(1);
    for (;;) {
      SharedSettings shared;
      loadSettings(shared);
    }
  }
  constexpr int writes = 500;
  pid_t writer = ::fork();
  if (writer == 0) {
    if (!test::dieWithParent(parent)) ::_exit(1);
    Settings settings = defaultSettings("writer");
    for (int n = 1; n <= writes; ++n) {
      settings.ConAlertVal = n;
      if (!Write(settings)) ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::kill(cleaner, SIGKILL);
  ASSERT_EQ(::waitpid(cleaner, nullptr, 0), cleaner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed: status " << status;
  Settings last = defaultSettings("writer");
  last.ConAlertVal = writes;
  EXPECT_EQ(fileText("settings.json"), settingsJson(last));
  EXPECT_EQ(directoryEntries("."), std::set<std::string>{"settings.json"});
}

// settings.json on a small tmpfs of the test's own that has run out of room (or a writer over
// its file size limit). A write that fails leaves the file byte for byte, and no temporary
// file. Where the directory takes no new file
// but the file may be written (a directory its user may not write; a read-only mount with the
// file bound writable into it, as in a container), the file is rewritten where it stands: a
// full disk still fails that before a byte changes, and once there is room it takes the new
// text, longer or shorter, exactly.
struct NoRoomCase {
  std::string name;
  bool noSpace;
  bool noInodes;
  enum class Directory { writable, refusesTheWriter, readOnlyMount } directory;
  bool sizeLimit = false;            // the failed write's writer may make no file longer than 4096 bytes
  std::string fileSystem = "tmpfs";  // "ramfs": one without fallocate
};
void PrintTo(const NoRoomCase& c, std::ostream* out) { *out << c.name; }

class SettingsFileWithoutRoom : public SettingsFile, public testing::WithParamInterface<NoRoomCase> {};

TEST_P(SettingsFileWithoutRoom, failedWriteLeavesTheFileByteForByte) {
  if (std::string why = test::enterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  const NoRoomCase& c = GetParam();
  using Directory = NoRoomCase::Directory;
  constexpr uid_t nobody = 65534;

  // The file's own file system, and the directory that the writer works in.
  fs::create_directory("fs");
  test::Tmpfs files((dir_ / "fs").string(),
                    c.fileSystem == "ramfs" ? "mode=0755"
                    : c.noInodes            ? "size=256k,nr_inodes=16,mode=0755"
                                            : "size=256k,mode=0755",
                    c.fileSystem);
  Settings old = defaultSettings("old-device");
  old.ConUID = "linked-account";
  putFile("fs/settings.json", settingsJson(old));
  std::string workDir = "fs";
  std::optional<test::Tmpfs> readOnly;
  std::optional<test::BindMount> bound;
  if (c.directory == Directory::refusesTheWriter) {
    ASSERT_EQ(::chown("fs/settings.json", nobody, nobody), 0);
  } else if (c.directory == Directory::readOnlyMount) {
    fs::create_directory("ro");
    readOnly.emplace((dir_ / "ro").string(), "size=64k,mode=0755");
    putFile("ro/settings.json", "");
    bound.emplace((dir_ / "fs/settings.json").string(), (dir_ / "ro/settings.json").string());
    test::remountReadOnly((dir_ / "ro").string());
    workDir = "ro";
  }
  if (c.noSpace) test::useUpSpace("fs");
  if (c.noInodes) test::useUpInodes("fs");
  test::ScopedWorkingDir inWorkDir((dir_ / workDir).string());

  // Each write as the writer: nobody where the directory refuses them, else ourselves.
  auto write = [&](const Settings& settings, bool sizeLimit = false) {
    auto step = [&] {
      if (sizeLimit) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      }
      auto written = Write(settings);
      return written ? 0 : written.error() == SettingsError::unwritable ? 1 : 2;
    };
    return c.directory == Directory::refusesTheWriter ? runAsUnprivileged(step) : step();
  };

  Settings longer = old;
  longer.ConAlias = std::string(20000, 'x');
  const std::string before = fileText("settings.json").value_or("");
  const std::set<std::string> entriesBefore = directoryEntries("../fs");
  EXPECT_EQ(write(longer, c.sizeLimit), 1) << "the write reports its failure";
  const std::string after = fileText("settings.json").value_or("");
  EXPECT_EQ(after, before) << "before " << before.size() << " bytes, after " << after.size() << " bytes";
  EXPECT_EQ(directoryEntries("../fs"), entriesBefore) << "no temporary file left";
  std::cout << "[ bytes    ] " << c.name << ": " << before.size() << " bytes before the failed write, "
            << after.size() << " after, " << (after == before ? "equal" : "different") << "\n";

  // Room again: the longer text, then a shorter one, each exactly.
  fs::remove(dir_ / "fs/filler");
  for (const auto& entry : entriesBefore) {
    if (entry.starts_with("inode-")) fs::remove(dir_ / "fs" / entry);
  }
  Settings shorter = old;
  shorter.ConAlias = "short";
  for (const Settings& next : {longer, shorter}) {
    EXPECT_EQ(write(next), 0);
    EXPECT_EQ(fileText("settings.json"), settingsJson(next));
  }
  EXPECT_EQ(directoryEntries("../fs"), std::set<std::string>{"settings.json"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Tmpfs, SettingsFileWithoutRoom, testing::Values(
    NoRoomCase{"spaceExhausted", true, false, NoRoomCase::Directory::writable},
    NoRoomCase{"inodesExhausted", false, true, NoRoomCase::Directory::writable},
    NoRoomCase{"inodesAndSpaceExhausted", true, true, NoRoomCase::Directory::writable},
    NoRoomCase{"directoryRefusesTheWriterAndSpaceExhausted", true, false, NoRoomCase::Directory::refusesTheWriter},
    NoRoomCase{"directoryRefusesTheWriterOverItsFileSizeLimit", false, false, NoRoomCase::Directory::refusesTheWriter, true},
    NoRoomCase{"directoryRefusesTheWriterOverItsFileSizeLimitWithoutFallocate", false, false,
               NoRoomCase::Directory::refusesTheWriter, true, "ramfs"},
    NoRoomCase{"readOnlyMountAndSpaceExhausted", true, false, NoRoomCase::Directory::readOnlyMount}),
    [](const testing::TestParamInfo<NoRoomCase>& info) { return info.param.name; });
// clang-format on

// `text` with every character that a regular expression would read as an operator escaped.
std::string regexQuoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The real program in a working directory where settings.json can be neither read nor written:
// the fatal line on standard error, status 1, before the device link starts.
class UnusableSettingsFile : public SettingsFile {
 protected:
  // `reason`: the line before the fatal one, which names the file by its full path.
  void expectFatalEnd(const std::string& reason, std::vector<std::string> argvPrefix = {}) {
    std::vector<std::string> argv = std::move(argvPrefix);
    argv.insert(argv.end(), {QUARNO_BIN, "/dev/null"});
    std::optional<int> status;
    {
      test::Fd out = test::openForChild("out");
      test::Fd err = test::openForChild("err");
      test::SpawnOptions spawn;
      spawn.stdoutFd = out.get();
      spawn.stderrFd = err.get();
      test::Process quarno(argv, spawn);
      // A program that goes on past the settings step would run for ever: give it a minute.
      status = quarno.wait(std::chrono::seconds(60));
    }
    EXPECT_EQ(status, 1);
    std::string err = fileText("err").value_or("");
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    const std::string path = (fs::current_path() / "settings.json").string();
    EXPECT_TRUE(std::regex_match(err, std::regex(stamp + "cannot write " + regexQuoted(path) + ": " + reason + "\n" +
                                                 stamp + R"(Setting file creation error\. Exit\.\n)")))
        << err;
    EXPECT_EQ(fileText("out"), "");
    auto entries = directoryEntries(".");
    entries.insert("settings.json");  // the one that couldn't be made, or the one that stays
    EXPECT_EQ(entries, (std::set<std::string>{"settings.json", "out", "err"}));
  }
};

// settings.json a link of another user to a file of ours (as root: to any file of the system).
TEST_F(SettingsFile, startWithALinkThatIsNotFollowedNamesItAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another user";
  putFile("victim", "root:x:0:0::/root:/bin/sh\n");
  fs::create_symlink("victim", "settings.json");
  ASSERT_EQ(::lchown("settings.json", 65534, 65534), 0);
  std::optional<int> status;
  {
    test::Fd err = test::openForChild("err");
    test::SpawnOptions spawn;
    spawn.stderrFd = err.get();
    test::Process quarno({QUARNO_BIN, "/dev/null"}, spawn);
    status = quarno.wait(std::chrono::seconds(60));
  }
  EXPECT_EQ(status, 1);
  std::string err = fileText("err").value_or("");
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d settings\.json: symbolic link to victim not followed: )"
                 R"(its owner doesn't own the target\n)"
                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Setting file creation error\. Exit\.\n)")))
      << err;
  EXPECT_EQ(fileText("victim"), "root:x:0:0::/root:/bin/sh\n");
  EXPECT_TRUE(fs::is_symlink("settings.json"));
}

TEST_F(UnusableSettingsFile, directory) {
  fs::create_directory("settings.json");
  expectFatalEnd("Is a directory");
}

// A data directory that the user may not write, as a container's volume owned by root, and no
// settings.json in it yet.
TEST_F(UnusableSettingsFile, directoryThatTakesNoNewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ASSERT_EQ(::chmod(".", 0755), 0);
  expectFatalEnd("Permission denied", test::asNobody());
  EXPECT_FALSE(fs::exists("settings.json"));
}

// A file without permissions in a directory that the user may write: replacing it through a
// rename would work, but the file itself can't be written, so it must stay.
TEST_F(UnusableSettingsFile, fileWithoutPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  putFile("settings.json", "{}");
  ASSERT_EQ(::chmod("settings.json", 0), 0);
  ASSERT_EQ(::chown("settings.json", 65534, 65534), 0);
  ASSERT_EQ(::chown(".", 65534, 65534), 0);
  expectFatalEnd("Permission denied", test::asNobody());
  EXPECT_EQ((fs::status("settings.json").permissions() & fs::perms::all), fs::perms::none);
}

}  // namespace
}  // namespace quarno
