#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include <pthread.h>

#include "app/dispatcher.hpp"
#include "app/env_file.hpp"
#include "config/app_config.hpp"
#include "platform/private_files.hpp"
#include "plugins/plugins.hpp"
#include "shell/assets.hpp"
#include "shell/plugins/child_process.hpp"
#include "shell/shell.hpp"
#include "sqlplugin/sql_plugin.hpp"
#include "translation/translation.hpp"
#include "video_protocol/video_protocol.hpp"

namespace qrv::app {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const config::EmbeddedAssetTable* assets;
  config::ApplicationContext context;
  bool ok = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    config::ApplicationContext ctx;
    ctx.config = config::app_config();
    ctx.package = config::package_info();
    ctx.authority = config::build_command_authority();
    ctx.assets = job->assets;
    ctx.default_window_icon = config::default_window_icon();
    job->context = std::move(ctx);
    job->ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}

config::ApplicationContext make_context_on_thread(const config::EmbeddedAssetTable& assets) {
  ContextJob job{&assets, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "context-create");
  pthread_join(thread, nullptr);
  if (!job.ok) fatal("creating the application context failed");
  return std::move(job.context);
}

// Benches time the pages as a user's program runs them, with no WebDriver session attached
// (an automation session changes how the web process runs): QUORVILANTH_BENCH_PAGE_SCRIPT names
// a script that every page runs at document start, and it reports through the console, which
// QUORVILANTH_CONSOLE=1 has the web process write to its standard error. Unset, nothing is added.
void add_bench_page_script(shell::Builder& builder) {
  const char* path = std::getenv("QUORVILANTH_BENCH_PAGE_SCRIPT");
  if (!path || !*path) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) fatal(std::string("cannot read QUORVILANTH_BENCH_PAGE_SCRIPT ") + path);
  shell::Plugin p;
  p.area = "bench";
  p.page_script = text.str();
  builder.plugin(std::move(p));
}

}  // namespace

void run() {
  load_env_file();
  // The key leaves the environment here, before any other thread exists.
  translation::seed_gemini_api_key_from_env();
  // setenv is not thread-safe, and the web process inherits the environment when the shell
  // spawns it: the media variables are set now, while this is the only thread.
  video_protocol::prepare_media_environment();

  sql::declare_migrations("sqlite:quorvilanth.db", sql::card_database_migrations());
  // An earlier run may have made the folders and the card database with the umask's modes.
  auto card_files = sql::database_files(std::string(sql::kCardDatabaseUrl));
  platform::narrow_profile(card_files ? *card_files : std::vector<std::filesystem::path>{});

  shell::Builder builder;
  builder.register_uri_scheme("localvideo", video_protocol::serve_localvideo);
  builder.plugin(plugins::opener_plugin())
      .plugin(sql::make_sql_plugin())
      .plugin(shell::child_process_plugin())
      .plugin(plugins::shell_open_plugin())
      .plugin(plugins::global_shortcut_plugin())
      .plugin(plugins::clipboard_plugin())
      .plugin(plugins::dialog_plugin())
      .plugin(plugins::fs_plugin())
      .plugin(plugins::notification_plugin())
      .plugin(plugins::secret_plugin())
      .plugin(plugins::drag_drop_plugin());
  add_bench_page_script(builder);
  builder.invoke_handler(command_dispatcher);

  auto context = make_context_on_thread(config::embedded_asset_table());
  if (auto r = builder.build(std::move(context)); !r) fatal("running the application failed: " + r.error());
  builder.run();
}

}  // namespace qrv::app
