// kuromoji and the window's analyser wrapper in JavaScriptCore alone, through its GLib API (the
// same engine library the web process runs): build time and tokens per second on the fixed text,
// so that run.mjs can tell the engine's share of the worker's gap to Node from the rest.
//
//   qrv_jsc_tokenizer BUNDLE DICT_DIR SECONDS     prints one JSON line
//
// BUNDLE is jsc_entry.ts bundled to one script (run.mjs makes it); DICT_DIR holds the gzip files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <jsc/jsc.h>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool gunzip_file(const std::string& path, std::string& out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

// Evaluates `code`; on an exception prints it and ends the program.
JSCValue* eval(JSCContext* ctx, const std::string& code) {
  JSCValue* v = jsc_context_evaluate(ctx, code.c_str(), static_cast<gssize>(code.size()));
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    std::fprintf(stderr, "%s\n", jsc_exception_report(e));
    std::exit(1);
  }
  return v;
}

double number(JSCContext* ctx, const char* code) {
  JSCValue* v = eval(ctx, code);
  double d = jsc_value_to_double(v);
  g_object_unref(v);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BUNDLE DICT_DIR SECONDS\n", argv[0]);
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream bundle;
  bundle << in.rdbuf();
  const std::string dict = argv[2];
  const double seconds = std::atof(argv[3]);

  static const char* const kFiles[] = {"base.dat.gz", "check.dat.gz", "tid.dat.gz", "tid_pos.dat.gz",
                                       "tid_map.dat.gz", "cc.dat.gz", "unk.dat.gz", "unk_pos.dat.gz",
                                       "unk_map.dat.gz", "unk_char.dat.gz", "unk_compat.dat.gz",
                                       "unk_invoke.dat.gz"};
  // Unzipped before the clock starts: the JavaScript side is what is timed.
  std::vector<std::string*> unzipped;
  for (const char* name : kFiles) {
    unzipped.push_back(new std::string);
    if (!gunzip_file(dict + "/" + name, *unzipped.back())) {
      std::fprintf(stderr, "cannot unzip %s/%s\n", dict.c_str(), name);
      return 1;
    }
  }
  auto t0 = Clock::now();
  JSCContext* ctx = jsc_context_new();
  eval(ctx, bundle.str());
  JSCValue* files = jsc_value_new_object(ctx, nullptr, nullptr);
  for (size_t i = 0; i < unzipped.size(); ++i) {
    std::string* bytes = unzipped[i];
    JSCValue* ab = jsc_value_new_array_buffer(ctx, bytes->data(), bytes->size(),
                                              [](void* p) { delete static_cast<std::string*>(p); }, bytes);
    jsc_value_object_set_property(files, kFiles[i], ab);
    g_object_unref(ab);
  }
  jsc_context_set_value(ctx, "qrvFiles", files);
  g_object_unref(files);
  eval(ctx, "qrvBuild()");
  // The build's promises settle as their microtasks run, at the end of each evaluation.
  std::string state;
  for (int i = 0; i < 1000 && (state.empty() || state == "building"); ++i) {
    JSCValue* v = eval(ctx, "qrvState()");
    char* s = jsc_value_to_string(v);
    state = s;
    g_free(s);
    g_object_unref(v);
  }
  if (state != "ready") {
    std::fprintf(stderr, "build: %s\n", state.c_str());
    return 1;
  }
  const double build_ms = ms_since(t0);

  const double per_pass = number(ctx, "qrvPass()");
  // Warm-up as long as the measurement: JavaScriptCore's optimizing tiers compile on background
  // threads and, on a loaded machine, take seconds to arrive.
  for (auto w = Clock::now(); ms_since(w) < seconds * 1000;) number(ctx, "qrvPass()");
  double tokens = 0;
  int passes = 0;
  auto s = Clock::now();
  while (ms_since(s) < seconds * 1000) {
    tokens += number(ctx, "qrvPass()");
    ++passes;
  }
  const double pass_ms = ms_since(s);
  number(ctx, "qrvWhole()");
  double whole_tokens = 0;
  int whole = 0;
  auto w = Clock::now();
  while (ms_since(w) < seconds * 1000) {
    whole_tokens += number(ctx, "qrvWhole()");
    ++whole;
  }
  const double whole_ms = ms_since(w);
  std::printf("{\"buildMs\":%.1f,\"tokensPerPass\":%.0f,\"passes\":%d,\"ms\":%.1f,\"tokensPerSecond\":%.1f,"
              "\"wholePasses\":%d,\"wholeTokensPerSecond\":%.1f}\n",
              build_ms, per_pass, passes, pass_ms, tokens * 1000 / pass_ms, whole, whole_tokens * 1000 / whole_ms);
  g_object_unref(ctx);
  return 0;
}
