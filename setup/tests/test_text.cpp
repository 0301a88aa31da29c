// Command-line quoting, the environment block and error texts.
#include <gtest/gtest.h>

#include "setup.h"

namespace tw {
namespace {

struct Quoted {
  std::string arg, expected;
};

// Failure messages show the raw argument through this instead of the bytes of the struct.
void PrintTo(const Quoted& q, std::ostream* os) { *os << q.arg; }

class Quoting : public ::testing::TestWithParam<Quoted> {};

TEST_P(Quoting, FollowsTheWindowsRules) { EXPECT_EQ(quote(GetParam().arg), GetParam().expected); }

// An argument is quoted only if it is empty or holds a blank, a tab or a quote. Inside quotes, a
// backslash is doubled only where a quote follows, including the closing one: otherwise the last
// backslash of "end slash\" would escape that quote. The empty argument becomes a pair of quotes,
// or it would vanish from the command line.
INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    ::testing::Values(Quoted{"-NoLogo", "-NoLogo"}, Quoted{"C:\\a\\b.ps1", "C:\\a\\b.ps1"},
                      Quoted{"C:\\my dir\\x.ps1", "\"C:\\my dir\\x.ps1\""},
                      Quoted{"tab\there", "\"tab\there\""}, Quoted{"say \"hi\"", "\"say \\\"hi\\\"\""},
                      Quoted{"a\\\"b", "\"a\\\\\\\"b\""},          // a\"b -> "a\\\"b"
                      Quoted{"end slash\\", "\"end slash\\\\\""},  // trailing \ doubles
                      Quoted{"C:\\dir\\", "C:\\dir\\"},            // unquoted: left alone
                      Quoted{"", "\"\""}, Quoted{"\"", "\"\\\"\""},
                      Quoted{"caf\xC3\xA9 x", "\"caf\xC3\xA9 x\""}));

// Each part is quoted on its own, so only the script path with its blank gets quotes, while the
// program and the switches stay bare.
TEST(CommandLine, JoinsProgramAndArgumentsWithBlanks) {
  EXPECT_EQ(commandLine("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                        {"-NoLogo", "-File", "C:\\Users\\A B\\Temp\\x\\install.ps1"}),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -File "
            "\"C:\\Users\\A B\\Temp\\x\\install.ps1\"");
}

// The inherited NAME=value entries, and the whole list expected once the payload variable has been
// added.
struct EnvCase {
  const char* name;
  std::vector<std::string> inherited, expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class Environment : public ::testing::TestWithParam<EnvCase> {};

// Names are compared without regard to case, and the survivor keeps its own place and spelling:
// Path=a, X=1, PATH=b becomes X=1, PATH=b, followed by the payload.
TEST_P(Environment, AppendsThePayloadLastAndKeepsOnlyTheLastOfEachName) {
  EXPECT_EQ(environment(GetParam().inherited, "TW_SETUP_PAYLOAD", "C:\\t\\payload.zip"),
            GetParam().expected);
}

// Windows keeps the current directory of each drive in entries such as "=C:=C:\a", so a name may
// begin with an equals sign and must be split at a later one. Taking the first would give these
// entries the same empty name and lose one drive. Whole names are compared, so TW_SETUP and
// TW_SETUP_PAYLOAD_X stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, Environment,
    ::testing::Values(
        EnvCase{"order_kept", {"B=2", "A=1"}, {"B=2", "A=1", "TW_SETUP_PAYLOAD=C:\\t\\payload.zip"}},
        EnvCase{"inherited_any_case_replaced",
                {"tw_setup_payload=old", "X=1", "Tw_Setup_Payload=older"},
                {"X=1", "TW_SETUP_PAYLOAD=C:\\t\\payload.zip"}},
        EnvCase{"duplicates_keep_last", {"Path=a", "X=1", "PATH=b"},
                {"X=1", "PATH=b", "TW_SETUP_PAYLOAD=C:\\t\\payload.zip"}},
        EnvCase{"drive_entries_are_distinct", {"=C:=C:\\a", "=D:=D:\\b", "=C:=C:\\c"},
                {"=D:=D:\\b", "=C:=C:\\c", "TW_SETUP_PAYLOAD=C:\\t\\payload.zip"}},
        EnvCase{"prefix_is_not_the_name", {"TW_SETUP_PAYLOAD_X=1", "TW_SETUP=2"},
                {"TW_SETUP_PAYLOAD_X=1", "TW_SETUP=2", "TW_SETUP_PAYLOAD=C:\\t\\payload.zip"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An error and the exact text describe must give for it.
struct Described {
  Error err;
  std::string text;
};

void PrintTo(const Described& d, std::ostream* os) { *os << d.text; }

class Describe : public ::testing::TestWithParam<Described> {};

TEST_P(Describe, ExitCodesInDecimalThenLowerCaseHex) {
  EXPECT_EQ(describe(GetParam().err), GetParam().text);
}

// The switch lies between 65535, still decimal, and 65536, which becomes 0x10000. Only the kind
// exit uses the code: the last row holds a 7 that does not appear, and its message is given
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Codes, Describe,
    ::testing::Values(Described{{Error::Kind::exit, 1, ""}, "exit status 1"},
                      Described{{Error::Kind::exit, 65535, ""}, "exit status 65535"},
                      Described{{Error::Kind::exit, 65536, ""}, "exit status 0x10000"},
                      Described{{Error::Kind::exit, 0xC0000409, ""}, "exit status 0xc0000409"},
                      Described{{Error::Kind::other, 7, "write x: disk full"}, "write x: disk full"}));

}  // namespace
}  // namespace tw
