/*
 * Drives RaspOnDisk end to end on the real file system, with a fake clock and a real
 * ConfigReplySet whose reply builder reads Advert, so each test sees what the extension would be
 * told. The dependency callbacks record what they receive. force_state_writes writes the enabled
 * caches' files as the caches would, and the RASP code loader always returns the test code. The
 * tests cover a loader that PHP includes, a failed check followed by reactivation, back-off
 * against a symlinked directory, disabling, and bad on-disk settings.
 */
#include "protect/on_disk_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "core/settings.h"
#include "protect/config_reply.h"
#include "protect/on_disk_test_support.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using testing::Present;
using testing::ReadRaw;
using testing::RunPhp;
using testing::WriteRaw;

class OnDiskMonitorTest : public ::testing::Test {
 protected:
  // The reply builder calls on_disk_->Advert, which is usable only once the constructor body has
  // made on_disk_; replies are built only when a test asks for one.
  OnDiskMonitorTest()
      : replies_(
            [this] {
              ProtectReplySettings s;
              RaspOnDiskAdvert a = on_disk_->Advert();
              s.on_disk_enabled = a.enabled;
              s.on_disk_dir = a.dir;
              s.on_disk_file = a.file;
              s.on_disk_context = a.context;
              return s;
            },
            clock_) {
    RaspOnDiskDeps d;
    d.clock = &clock_;
    d.fs = &RealFileSystem();
    // The default parent is this directory's share subdirectory, which is why Full() lies under
    // state/share.
    d.state_directory = [this] { return scratch_.path() + "/state/"; };
    d.visitor_enabled = [this] { return visitor_; };
    d.user_enabled = [this] { return user_; };
    // Without these files, a compliance check with the visitor cache enabled would fail on the
    // missing svvisitors.php.
    d.force_state_writes = [this] {
      ++forced_;
      // The caches' writers answer a forced write by writing their files.
      if (visitor_) (void)on_disk_->files().CreateOrReplaceFile(Loc(), "svvisitors.php", "<?php");
      if (user_) (void)on_disk_->files().CreateOrReplaceFile(Loc(), "svusers.php", "<?php");
    };
    d.notify_content = [this](std::string_view c) { notified_ = std::string(c); };
    d.rebuild_replies = [this] { replies_.MarkDirty(); };
    d.log_monitor = [this](std::string_view key, const AgentError& e) {
      log_entries_.push_back(std::string(key) + ": " + e.details);
    };
    // Ignores the rinit_eval object, so the URL in Group() is never fetched.
    d.load_rasp_code = [](const json&) -> Result<std::string> { return testing::TestRaspCode(); };
    on_disk_ = std::make_unique<RaspOnDisk>(std::move(d));
    ::mkdir((scratch_.path() + "/state").c_str(), 0755);
  }

  // The module settings hold a single quote, so the test shows that PHP reads that value back
  // unchanged from the loader.
  json Group(bool on_disk_enabled = true) const {
    return json{
        {"enabled", true},
        {"rinit_eval", {{"enabled", true}, {"url", "https://example.invalid/c"}}},
        {"on_disk",
         {{"enabled", on_disk_enabled},
          {"context", "ctx-1"},
          {"module_settings", {{"mode", 2}, {"quote", "it's"}}},
          {"dir", {{"required_owner_uid", ::getuid()}, {"required_owner_gid", ::getgid()}}},
          {"file", {{"required_owner_uid", ::getuid()}, {"required_owner_gid", ::getgid()}}}}}};
  }
  RaspOnDiskLocation Loc() const { return on_disk_->Location(); }
  std::string Full() const { return scratch_.path() + "/state/share/sorvel-protect"; }
  json Reply() {
    auto text = replies_.ReplyFor(ReplyChannel::kUdp, 0, "fpm", "8.2");
    return json::parse(text)["on_disk_rasp"];
  }

  testing::ScratchDir scratch_;
  FakeClock clock_;
  ConfigReplySet replies_;
  std::unique_ptr<RaspOnDisk> on_disk_;
  bool visitor_ = true;
  bool user_ = false;
  int forced_ = 0;
  std::string notified_;
  std::vector<std::string> log_entries_;
};

// The settings command writes the loader; PHP parses it and sees the module settings and the
// state files it must include.
TEST_F(OnDiskMonitorTest, SettingsWriteALoaderThatPhpIncludes) {
  Status st = on_disk_->ApplyRaspGroup(Group());
  ASSERT_TRUE(st.ok()) << st.error().details;
  const std::string loader = Full() + "/loader.php";
  // The notified content is the loader's exact bytes, and the single forced write is the one
  // ApplyRaspGroup asks for after it writes successfully.
  EXPECT_EQ(notified_, ReadRaw(loader));
  EXPECT_EQ(forced_, 1);
  // php -l checks the syntax; including the file then returns the array the extension would get.
  auto [lint_code, lint_out] = RunPhp({"-l", loader});
  EXPECT_EQ(lint_code, 0) << lint_out;
  auto [code, out] =
      RunPhp({"-r", "echo json_encode(include '" + loader + "', JSON_UNESCAPED_SLASHES);"});
  ASSERT_EQ(code, 0) << out;
  const json got = json::parse(out);
  EXPECT_EQ(got["cloud"], json({{"mode", 2}, {"quote", "it's"}}));
  // Only the visitor cache is enabled in the fixture, so only its state file is listed.
  EXPECT_EQ(got["agent"]["includes"], json::array({Full() + "/svvisitors.php"}));

  const RaspOnDiskSnapshot snap = on_disk_->Snapshot();
  EXPECT_TRUE(snap.on_disk.is_valid);
  // The fake clock did not move, so last_assertion equals its current wall time.
  EXPECT_EQ(snap.on_disk.last_assertion, clock_.WallNowMs());
  EXPECT_EQ(json::parse(on_disk_->HeartbeatJson()),
            json({{"enabled", true}, {"is_valid", true}, {"last_assertion", clock_.WallNowMs()}}));
  EXPECT_EQ(
      Reply(),
      json({{"enabled", true}, {"dir", Full()}, {"file", "loader.php"}, {"context", "ctx-1"}}));
}

// A foreign file empties the directory, is counted and reported, the next reply says on-disk
// protection is off, and a later tick rebuilds everything.
TEST_F(OnDiskMonitorTest, ForeignFileEmptiesThenLaterTickRebuilds) {
  CounterCapture counters;
  ASSERT_TRUE(on_disk_->ApplyRaspGroup(Group()).ok());
  on_disk_->Tick();
  EXPECT_EQ(counters.Count("rasp_on_disk_compliance_verified"), 1);
  // The config id before the failure. A reply asked for with this id after the failure must carry
  // a newer one, because the invalidation rebuilt the replies.
  const int64_t config_before =
      json::parse(replies_.ReplyFor(ReplyChannel::kUdp, 0, "", ""))["config_id"].get<int64_t>();

  WriteRaw(Full() + "/dropped.php", "<?php evil();");
  on_disk_->Tick();
  EXPECT_EQ(counters.Count("rasp_on_disk_compliance_failed"), 1);
  EXPECT_FALSE(Present(Full() + "/dropped.php"));
  EXPECT_FALSE(Present(Full() + "/loader.php"));
  ASSERT_EQ(log_entries_.size(), 1u);
  EXPECT_EQ(log_entries_[0],
            "rasp_on_disk_compliance_failed: unexpected entry in rasp directory: \"dropped.php\"");
  EXPECT_FALSE(on_disk_->Snapshot().on_disk.is_valid);
  auto reply = json::parse(replies_.ReplyFor(ReplyChannel::kUdp, config_before, "", ""));
  EXPECT_GT(reply["config_id"].get<int64_t>(), config_before);
  EXPECT_EQ(reply["on_disk_rasp"], json({{"enabled", false}, {"dir", ""}, {"file", ""}}));

  // The first failure leaves no ticks to skip, so this tick already reactivates; advancing the
  // clock only changes last_assertion.
  clock_.Advance(std::chrono::seconds(30));
  on_disk_->Tick();
  EXPECT_EQ(counters.Count("rasp_on_disk_reactivated"), 1);
  EXPECT_TRUE(Present(Full() + "/loader.php"));
  EXPECT_TRUE(Present(Full() + "/svvisitors.php"));
  EXPECT_TRUE(on_disk_->Snapshot().on_disk.is_valid);
  EXPECT_EQ(Reply()["enabled"], true);
  // With the files rewritten and marked valid, the next tick checks them and passes.
  on_disk_->Tick();
  EXPECT_EQ(counters.Count("rasp_on_disk_compliance_verified"), 2);
}

// Reactivation failures in a row skip 0, 1 and 3 ticks before the next attempts; the link's
// target is never touched meanwhile.
TEST_F(OnDiskMonitorTest, ReactivationBacksOff) {
  CounterCapture counters;
  const std::string target = scratch_.path() + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  WriteRaw(target + "/keep.txt", "keep");
  // share must exist before the link can be made at the protected directory's path.
  ASSERT_EQ(::mkdir((scratch_.path() + "/state/share").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), Full().c_str()), 0);

  // The apply fails at the directory check. It stores the settings as invalid but records no
  // back-off failure, so the first tick attempts at once.
  Status st = on_disk_->ApplyRaspGroup(Group());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "rasp_settings_failed");
  EXPECT_EQ(st.error().details, Full() + " is a symlink");
  EXPECT_FALSE(on_disk_->Snapshot().on_disk.is_valid);

  std::vector<int> attempts_at;
  for (int tick = 1; tick <= 8; ++tick) {
    const int before = counters.Count("rasp_on_disk_reactivation_failed");
    on_disk_->Tick();
    if (counters.Count("rasp_on_disk_reactivation_failed") > before) attempts_at.push_back(tick);
  }
  // The skips after failures 1, 2 and 3 are 0, 1 and 3 ticks: attempts at ticks 1 and 2, then 4
  // after skipping 3, then 8 after skipping 5 to 7.
  EXPECT_EQ(attempts_at, (std::vector<int>{1, 2, 4, 8}));
  EXPECT_EQ(ReadRaw(target + "/keep.txt"), "keep");

  // Once the link is gone the next attempt succeeds and the back-off is cleared.
  ASSERT_EQ(::unlink(Full().c_str()), 0);
  // The fourth failure left a skip of 7, so at most eight ticks are needed: seven are skipped,
  // then the attempt succeeds.
  for (int tick = 0; tick < 8 && counters.Count("rasp_on_disk_reactivated") == 0; ++tick) {
    on_disk_->Tick();
  }
  EXPECT_EQ(counters.Count("rasp_on_disk_reactivated"), 1);
  EXPECT_EQ(on_disk_->TicksToSkip(), 0);
}

TEST_F(OnDiskMonitorTest, DisablingEmptiesTheDirectory) {
  ASSERT_TRUE(on_disk_->ApplyRaspGroup(Group()).ok());
  ASSERT_TRUE(Present(Full() + "/loader.php"));
  // With on_disk disabled, the directory of the stored settings is emptied and the disabled
  // settings are stored.
  ASSERT_TRUE(on_disk_->ApplyRaspGroup(Group(false)).ok());
  EXPECT_FALSE(Present(Full() + "/loader.php"));
  EXPECT_FALSE(on_disk_->Snapshot().on_disk.enabled);
  EXPECT_EQ(Reply()["enabled"], false);

  // RASP disabled without on-disk settings: the directory is emptied too.
  ASSERT_TRUE(on_disk_->ApplyRaspGroup(Group()).ok());
  // With no on_disk member, RASP turned off alone disables the stored settings and empties their
  // directory.
  ASSERT_TRUE(on_disk_->ApplyRaspGroup(json{{"enabled", false}}).ok());
  EXPECT_FALSE(Present(Full() + "/loader.php"));
  EXPECT_FALSE(on_disk_->Snapshot().on_disk.enabled);
}

// On-disk settings that do not decode, or whose policy cannot apply, fail the group and leave
// on-disk protection invalid.
TEST_F(OnDiskMonitorTest, BadOnDiskSettingsFailTheGroup) {
  json g = Group();
  // Decoding fails when a policy is not an object.
  g["on_disk"]["dir"] = "not an object";
  Status st = on_disk_->ApplyRaspGroup(g);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, "rasp_settings_failed");

  g = Group();
  // A mode above 07777 is refused. The details carry the decoder's text unchanged, and the
  // settings stay invalid.
  g["on_disk"]["file"]["required_bits_octal"] = "10000";
  st = on_disk_->ApplyRaspGroup(g);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().details, "octal \"10000\" exceeds 07777");
  EXPECT_FALSE(on_disk_->Snapshot().on_disk.is_valid);
}

}  // namespace
}  // namespace sv::protect
