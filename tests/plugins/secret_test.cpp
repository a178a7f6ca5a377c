// The protected secret against a real Secret Service: gnome-keyring in a private D-Bus session.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;
namespace fs = std::filesystem;

// Starts with "AIza" so that the tests can look for this short beginning as well as for the whole
// value, and so notice a form that holds just a part of it.
const std::string kApiKey = "AIzaSyTEST-0123456789abcdefghijklmnopq";

// A poll step for pump_until: asks the bus daemon whether someone owns the Secret Service name.
// NameHasOwner starts no service, and a missing bus, an error or a timeout of 2 seconds counts as
// "not yet", so the poll simply goes on.
bool secrets_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// Gives back standard output only, so a caller that wants error text must add 2>&1. A command that
// cannot be started gives an empty string, and the exit status is dropped.
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Joins the bytes of every regular file below the folder into one string for a substring search. A
// folder that cannot be opened sets ec and yields no entries, so the result is then empty.
std::string everything_under(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append((std::istreambuf_iterator<char>(in)), {});
  }
  return all;
}

// The tests of this suite share one bus and one keyring daemon, while each test gets a fresh
// plugin object. A test that stops the daemon has to start it again, since the next test expects
// it to be up.
class Keyring : public ::testing::Test {
 protected:
  // Allocated once and never deleted, so no destructor runs for it at process exit;
  // TearDownTestSuite stops the daemon. start_keyring assigns to the same object on a restart.
  static Child& daemon() {
    static Child* c = new Child;
    return *c;
  }
  // The keyring daemon reads its password from standard input and unlocks (creating on first
  // start) the login collection with it.
  static void start_keyring() {
    // O_CLOEXEC keeps the write end out of the daemon. If the daemon inherited it, its standard
    // input would not end when the test closes its own copy.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    daemon() = Child::spawn({"gnome-keyring-daemon", "--foreground", "--unlock",
                             "--components=secrets"},
                            {{p[0], 0}});
    ::close(p[0]);
    // 13 is the length of "test-password" without a newline, and closing the pipe afterwards marks
    // its end. The password is the same on each start, so a restarted daemon can unlock the
    // collection made the first time.
    ASSERT_EQ(::write(p[1], "test-password", 13), 13);
    ::close(p[1]);
    // The daemon takes its bus name some time after the spawn, and calls made before that would
    // fail.
    bool up = pump_until(secrets_on_bus, 20s);
    ASSERT_TRUE(up) << "gnome-keyring did not come up";
  }
  // The bus has to come first, because the daemon takes its name on it. If there is no address,
  // the assertion leaves here before any daemon is started.
  static void SetUpTestSuite() {
    ASSERT_FALSE(start_dbus_session().empty());
    start_keyring();
  }
  static void TearDownTestSuite() { daemon().stop(); }
  shell::Plugin plugin = secret_plugin();
};

TEST_F(Keyring, ProtectedFormRoundTripsAndHoldsNoPlainKey) {
  auto form = call(plugin, "protect", json{{"value", kApiKey}});
  ASSERT_TRUE(form) << form.error();
  std::string text = form->get<std::string>();
  EXPECT_EQ(text.rfind(kProtectedPrefix, 0), 0u) << text;
  // Neither the whole key nor its first four characters may show in the protected text.
  EXPECT_EQ(text.find(kApiKey), std::string::npos);
  EXPECT_EQ(text.find("AIza"), std::string::npos);

  auto plain = call(plugin, "unprotect", json{{"protected", text}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, json(kApiKey));

  // Protecting again (every settings write does) gives a new form of the same key and adds
  // nothing to the keyring.
  auto again = call(plugin, "protect", json{{"value", kApiKey}});
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *form);
  EXPECT_EQ(call(plugin, "unprotect", json{{"protected", *again}}).value(), json(kApiKey));
  // Each item in the listing begins with a line that opens with "[". The loop counts those after a
  // line break, and the check behind it adds one when the listing itself starts with "[". One item
  // with nothing before it gives 0 + 1 = 1; with a warning line ahead of it, 1 + 0 = 1.
  auto listing = run_output("secret-tool search --all purpose settings 2>&1");
  size_t items = 0;
  for (size_t at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1)) ++items;
  if (listing.rfind("[", 0) == 0) ++items;
  EXPECT_EQ(items, 1u) << listing;

  // The empty key round-trips too (the default setting).
  auto empty = call(plugin, "protect", json{{"value", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(call(plugin, "unprotect", json{{"protected", *empty}}).value(), json(""));

  // Nothing on disk holds the key in the clear.
  EXPECT_EQ(everything_under(temp_root()).find(kApiKey), std::string::npos);
}

TEST_F(Keyring, FormsThatCannotBeRead) {
  auto form = protect_secret(kApiKey);
  ASSERT_TRUE(form) << form.error();
  std::string tampered = *form;
  // Changes one character, the 21st after the prefix, so the prefix still matches and the damage
  // is in the body. An 'A' becomes 'B' and anything else becomes 'A', so the text differs whatever
  // was there.
  char& c = tampered[kProtectedPrefix.size() + 20];
  c = c == 'A' ? 'B' : 'A';
  // In order: a damaged body, a body of just four characters, a body of punctuation, a value
  // without the prefix, and an empty string.
  const std::vector<std::string> bad = {tampered, std::string(kProtectedPrefix) + "AAAA",
                                        std::string(kProtectedPrefix) + "!!!", kApiKey, ""};
  for (const auto& b : bad) {
    auto r = call(plugin, "unprotect", json{{"protected", b}});
    EXPECT_FALSE(r) << b;
  }
  EXPECT_EQ(unprotect_secret(kApiKey).error(), "not a protected value");
}

TEST_F(Keyring, SurvivesARestartOfTheSecretService) {
  auto form = protect_secret(kApiKey);
  ASSERT_TRUE(form) << form.error();
  daemon().stop();
  // libsecret keeps a default service proxy for the process; dropping it makes the next call
  // connect anew instead of using one tied to the stopped daemon. The read that follows must fail,
  // which shows that the key is not served from memory.
  secret_service_disconnect();
  auto down = unprotect_secret(*form);
  ASSERT_FALSE(down);
  start_keyring();
  // Dropped once more, so that nothing kept from the failed attempt is used with the new daemon.
  // The read then rests on what the keyring stored before its restart.
  secret_service_disconnect();
  auto plain = unprotect_secret(*form);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, kApiKey);
}

// Here the bus address points nowhere (the harness's default): no Secret Service at all.
TEST(NoSecretService, ProtectFailsAndStoresNothing) {
  // The Keyring suite starts a bus and leaves its address set, so this test needs a process in
  // which that suite did not run.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") &&
      std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")).find("no-bus") == std::string::npos)
    GTEST_SKIP() << "a session bus was started earlier in this process";
  auto plugin = secret_plugin();
  auto r = call(plugin, "protect", json{{"value", kApiKey}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Secret Service is not available: ", 0), 0u) << r.error();
  // The failure text may end up in front of a user or in a log, so it must not repeat the value.
  EXPECT_EQ(r.error().find(kApiKey), std::string::npos);
  // The value carries the right prefix, so it is not turned away as "not a protected value" and
  // the error has to come from the missing service.
  auto u = call(plugin, "unprotect", json{{"protected", std::string(kProtectedPrefix) + std::string(40, 'A')}});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().rfind("Secret Service is not available: ", 0), 0u) << u.error();
  // A failed protect must not fall back to writing the key to a file.
  EXPECT_EQ(everything_under(temp_root()).find(kApiKey), std::string::npos);
}

}  // namespace
}  // namespace qrv::plugins
