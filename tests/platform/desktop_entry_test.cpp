/*
 * Checks the desktop entry files written for login start and for the applications menu: how
 * arguments are quoted, where the files go, and what happens to a file that already exists.
 * Autostart judges whether it is on by reading the entry's content, not by its presence alone. The
 * menu entry is treated as the user's own once it exists, so only what is lacking is added.
 */
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_all;

TEST(DesktopEntry, ExecArgumentsAreQuotedForTheDesktopEntryFormat) {
  // Every argument is put in double quotes, even one without spaces. Inside them a backslash goes
  // before a quote, dollar sign, backtick or backslash, and a percent sign is doubled, so 100%
  // becomes 100%%.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/velmorant/velmorant-rozor", "\"/opt/velmorant/velmorant-rozor\""},
      {"/home/a b/run", "\"/home/a b/run\""},
      {R"(/x/"q"$`\ 100%)", R"("/x/\"q\"\$\`\\ 100%%")"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(platform::quote_exec_argument(arg), quoted);
}

TEST(Autostart, EnableWritesTheLoginEntryAndDisableRemovesIt) {
  TempDir dir;
  // Nothing here creates the autostart folder, so enable() has to work when it doesn't exist yet.
  platform::Autostart autostart(dir.path() / "autostart", "com.projectvelmorant.app", {"--minimized"});
  EXPECT_EQ(autostart.entry_path(), dir.path() / "autostart" / "com.projectvelmorant.app.desktop");
  EXPECT_FALSE(autostart.is_enabled());

  ASSERT_TRUE(autostart.enable("/opt/my app/velmorant-rozor"));
  EXPECT_TRUE(autostart.is_enabled());
  const auto text = read_all(autostart.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
  // The newlines on both sides make this match a whole line, so extra text before or after the
  // arguments would fail it.
  EXPECT_NE(text.find("\nExec=\"/opt/my app/velmorant-rozor\" \"--minimized\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Velmorant Rozor\n"), std::string::npos) << text;

  // A user who hid the entry through the desktop's own settings has it off.
  write_all(autostart.entry_path(), text + "Hidden=true\n");
  EXPECT_FALSE(autostart.is_enabled());
  write_all(autostart.entry_path(), "not a desktop entry");
  EXPECT_FALSE(autostart.is_enabled());

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry_path()));
  EXPECT_TRUE(autostart.disable());  // already off
}

TEST(Autostart, ForUserFollowsTheConfigHome) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  auto autostart = platform::Autostart::for_user("com.projectvelmorant.app", {"--minimized"});
  ASSERT_TRUE(autostart);
  EXPECT_EQ(autostart->entry_path(), fs::path("/cfg/autostart/com.projectvelmorant.app.desktop"));
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // With neither variable set there is no base folder for the entry, so the caller gets an empty
  // result and not an object with a made-up path.
  EXPECT_FALSE(platform::Autostart::for_user("com.projectvelmorant.app", {}));
}

TEST(StartMenuShortcut, NewEntryPointsHereExistingEntryKeepsItsTarget) {
  TempDir dir;
  const auto apps = dir.path() / "applications";
  const auto entry = apps / "com.projectvelmorant.app.desktop";
  ASSERT_TRUE(platform::ensure_start_menu_shortcut("com.projectvelmorant.app", apps, "/opt/v/velmorant-rozor"));
  auto text = read_all(entry);
  EXPECT_NE(text.find("\nExec=\"/opt/v/velmorant-rozor\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=com.projectvelmorant.app\n"), std::string::npos) << text;

  // Stands for an entry edited by hand. Its comment, Name and Exec must survive, and only the
  // missing StartupWMClass line is added.
  write_all(entry, "# mine\n[Desktop Entry]\nType=Application\nName=Mine\nExec=/old/place\n");
  ASSERT_TRUE(platform::ensure_start_menu_shortcut("com.projectvelmorant.app", apps, "/opt/v/velmorant-rozor"));
  text = read_all(entry);
  EXPECT_NE(text.find("# mine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=/old/place\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Mine\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStartupWMClass=com.projectvelmorant.app\n"), std::string::npos) << text;

  // Without a [Desktop Entry] group there is nowhere to add the key, so the call reports an error.
  write_all(entry, "garbage without a group");
  auto failed = platform::ensure_start_menu_shortcut("com.projectvelmorant.app", apps, "/opt/v/velmorant-rozor");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(read_all(entry), "garbage without a group");  // never replaced
}

TEST(StartMenuShortcut, RegistrationRunsOncePerProcess) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  const auto entry = dir.path() / "applications" / "com.projectvelmorant.app.desktop";
  platform::register_toast_identity("com.projectvelmorant.app");
  ASSERT_TRUE(fs::exists(entry));
  // Removing the file makes a second registration visible, since it would bring the file back. The
  // once-only state belongs to the process, so an earlier call in the same process would already
  // fail the first existence check.
  fs::remove(entry);
  platform::register_toast_identity("com.projectvelmorant.app");
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
