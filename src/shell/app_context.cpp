/*
 * Fills in the program's identity, checks it and hands it to the caller, using a short-lived
 * thread with a set stack size. The caller and that thread share one Job: the thread writes either
 * a result or an error text, and the caller reads them only after joining. A failed start or a
 * failed check ends the process, so a context returned from the thread has passed the checks.
 */
#include "shell/app_context.hpp"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vellumark::shell {

namespace {

constexpr std::size_t kStartupStack = 8u * 1024u * 1024u;

// Accepts exactly three dot-separated numbers without leading zeros: "1.0.3" passes, "1.0" has too
// few parts, "1.02.3" fails on the zero and "1.0.3-rc" on the dash.
bool is_semver(const std::string& v) {
  int parts = 0;
  std::size_t i = 0;
  // `<=` gives a trailing dot one more round, where the empty number is refused, as in "1.0.".
  while (i <= v.size()) {
    const std::size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
      ++i;
    if (i == start || (i - start > 1 && v[start] == '0'))
      return false;
    ++parts;
    if (i == v.size())
      break;
    if (v[i] != '.')
      return false;
    ++i;
  }
  return parts == 3;
}

struct Job {
  std::span<const EmbeddedAsset> assets;
  std::optional<AppContext> result;
  std::string error;
};

void* run_builder(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), "generated-ctx");
  // An exception leaving a thread's start function would terminate the process without the message
  // the caller prints.
  try {
    job->result = build_application_context(job->assets);
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

} // namespace

AppContext build_application_context(std::span<const EmbeddedAsset> assets) {
  AppContext ctx;
  ctx.product_name = "Vellumark";
  ctx.version = "1.0.3";
  ctx.identifier = "com.vellumark.desktop";
  ctx.window_class = "vellumark";
  ctx.deep_link_schemes = {"vellumark"};
  ctx.default_window_icon = default_window_icon_pixels();
  ctx.assets = assets;
  if (!is_semver(ctx.version))
    throw std::runtime_error("invalid version " + ctx.version);
  if (ctx.window.label.empty())
    throw std::runtime_error("invalid window label");
  // Four bytes a pixel: 4 x 32 x 32 = 4096 bytes.
  if (ctx.default_window_icon.size() != 4u * kDefaultIconSize * kDefaultIconSize)
    throw std::runtime_error("invalid default window icon");
  return ctx;
}

AppContext build_context_on_startup_thread(std::span<const EmbeddedAsset> assets) {
  Job job{assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(&thread, &attr, run_builder, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr,
                 "[vellumark] the generated application context failed during creation: %s\n",
                 job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

} // namespace vellumark::shell
