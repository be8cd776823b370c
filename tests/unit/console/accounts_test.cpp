// The users file: what a malformed one is refused with, and the passwd
// command's line, which must then log in.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "console/accounts.hpp"
#include "console_fixture.hpp"

namespace whorlnode::console::testing {
namespace {

// A line that loads, with six fields separated by colons. The 16 salt characters stand for 12
// bytes, above the minimum of 8, and the 43 characters plus "=" stand for 32 bytes, the length of
// a SHA-256 value.
const std::string kGood = "olga:operator:pbkdf2-sha256:1000:c2FsdHNhbHRzYWx0:" + std::string(43, 'A') + "=";

TEST(ConsoleUsersFile, MalformedLinesAreStartUpErrorsNamingFileAndLine) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string error;  // after "<file>:"; "" when the file loads
  };
  // Most rows spoil one field of the good line. Blank and comment lines are skipped but still
  // counted: in the third row the empty line is 1, olga is 2 and the short line is reported as 3.
  // "1e4" is refused although it would be 10000, and "QUJD" decodes to only 3 bytes of the 16
  // required.
  const std::vector<Case> cases = {
      {"# accounts\n\n" + kGood + "\n", ""},
      {kGood + "\r\n", ""},
      {"\n" + kGood + "\nvic:viewer\n", "3: expected USER:ROLE:pbkdf2-sha256:ITERATIONS:SALT:HASH"},
      {"olga:admin:pbkdf2-sha256:1000:c2FsdHNhbHRzYWx0:" + std::string(43, 'A') + "=\n",
       "1: unknown role 'admin' (operator or viewer)"},
      {"olga:operator:sha1:1000:c2FsdHNhbHRzYWx0:" + std::string(43, 'A') + "=\n",
       "1: unknown hash 'sha1' (pbkdf2-sha256)"},
      {"olga:operator:pbkdf2-sha256:10:c2FsdHNhbHRzYWx0:" + std::string(43, 'A') + "=\n",
       "1: the iteration count must be a number from 1000 to 100000000"},
      {"olga:operator:pbkdf2-sha256:1e4:c2FsdHNhbHRzYWx0:" + std::string(43, 'A') + "=\n",
       "1: the iteration count must be a number from 1000 to 100000000"},
      {"olga:operator:pbkdf2-sha256:1000:not*base64:" + std::string(43, 'A') + "=\n",
       "1: the salt is not Base64 of at least 8 bytes"},
      {"olga:operator:pbkdf2-sha256:1000:c2FsdHNhbHRzYWx0:QUJD\n", "1: the hash is not Base64 of at least 16 bytes"},
      {":operator:pbkdf2-sha256:1000:c2FsdHNhbHRzYWx0:" + std::string(43, 'A') + "=\n",
       "1: the user name is empty or holds a control character"},
      {kGood + "\n" + kGood + "\n", "2: user 'olga' again (first on line 1)"},
  };
  for (const auto& c : cases) {
    const auto path = dir.file("users", c.text);
    auto loaded = load_accounts(path);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.text << ": " << (loaded ? "" : loaded.error());
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error(), path + ":" + c.error) << c.text;
    }
  }
  // A file that cannot be opened has no line to name, so the path is followed directly by the
  // reason.
  auto missing = load_accounts((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir.path() / "none").string() + ": cannot read: No such file or directory");
}

TEST(ConsoleUsersFile, PasswdWritesALineThatLogsIn) {
  TempDir dir;
  // The file starts out readable by everyone on purpose; the 0600 checked further down can then
  // only come from set_password.
  const auto path = dir.file("users", "# kept as it is\n" + test_users_file_text(), 0644);
  ASSERT_TRUE(readable_by_others(path));

  // A new user (a viewer unless said otherwise), then olga's password replaced, her role kept.
  ASSERT_TRUE(set_password(path, "dora", std::nullopt, "dora-pass", 1000));
  ASSERT_TRUE(set_password(path, "olga", std::nullopt, "new olga pass", 1000));
  // A role that is given replaces the old one, so vic turns from viewer into operator.
  ASSERT_TRUE(set_password(path, "vic", Role::Operator, "vic-pass", 1000));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No file with the .new suffix may be left beside the users file after a successful change.
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().starts_with("# kept as it is\n")) << text.str();
  // A line written for real has the full cost.
  ASSERT_TRUE(set_password(path, "erin", Role::Viewer, "erin-pass"));
  auto accounts = load_accounts(path);
  ASSERT_TRUE(accounts) << accounts.error();
  // Olga and vic were in the file and dora and erin were added. A replaced password must not leave
  // a second line for the same user, which load_accounts would refuse.
  EXPECT_EQ(accounts->size(), 4u);

  struct Login {
    std::string user, password;
    std::optional<std::string> role;
  };
  // A row without a role must not log in: olga's old password has stopped working, and an empty
  // password does not match erin's.
  for (const auto& l : std::vector<Login>{{"dora", "dora-pass", "viewer"},
                                          {"olga", "new olga pass", "operator"},
                                          {"olga", "olga-pass", std::nullopt},
                                          {"vic", "vic-pass", "operator"},
                                          {"erin", "erin-pass", "viewer"},
                                          {"erin", "", std::nullopt}}) {
    auto account = accounts->check(l.user, l.password);
    // Past this check an account comes with an expected role, which the dereference below relies
    // on.
    ASSERT_EQ(account.has_value(), l.role.has_value()) << l.user << " " << l.password;
    if (account) {
      EXPECT_EQ(role_name(account->role), *l.role) << l.user;
    }
  }

  // A colon separates the fields of a line, so a name holding one would shift all the fields after
  // it.
  auto refused = set_password(path, "a:b", Role::Viewer, "pw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the user name must not be empty nor hold ':' or a control character");
  EXPECT_FALSE(set_password(path, "frank", Role::Viewer, ""));
}

}  // namespace
}  // namespace whorlnode::console::testing
