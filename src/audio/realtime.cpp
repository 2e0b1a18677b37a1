#include "audio/realtime.hpp"

#include <gio/gio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/log.hpp"

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace quillbarrow_lib::audio {

using framework::fail;

namespace {

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr int kBusTimeoutMs = 1000;

// RealtimeKit promotes a thread only for a process with a limit on the CPU time a real-time thread may take
// without blocking; the kernel kills the whole process (SIGKILL, nothing logged) when any of its real-time threads
// passes it. Set only on that way: the web view makes some of its own threads real-time (its message queues) when
// it can, and under a burst of the page's calls they can run that long; a limit set for the direct way would
// then end the application silently.
void limit_realtime_cpu(long limit_us) {
  rlimit rl{};
  if (getrlimit(RLIMIT_RTTIME, &rl) != 0) return;
  const auto wanted = static_cast<rlim_t>(limit_us);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < wanted && rl.rlim_cur <= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max = wanted;
  (void)setrlimit(RLIMIT_RTTIME, &rl);
}

framework::Status direct(pid_t tid, int priority) {
  sched_param p{};
  p.sched_priority = priority;
  if (sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0) return {};
  return fail(std::string("sched_setscheduler: ") + std::strerror(errno));
}

// A property of RealtimeKit's (an integer of either width), or none.
std::optional<long long> rtkit_property(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", kRtkitName, name), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::optional<long long> out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) out = g_variant_get_int32(inner);
  else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64)) out = g_variant_get_int64(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

// Asks RealtimeKit on the system bus: `make_call` reads what it needs of its properties and answers the method and
// its arguments.
template <class MakeCall>
framework::Status ask_rtkit(MakeCall make_call) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    std::string text = std::string("system bus: ") + (error ? error->message : "unavailable");
    g_clear_error(&error);
    return fail(text);
  }
  auto [method, arguments] = make_call(bus);
  GVariant* reply = g_dbus_connection_call_sync(bus, kRtkitName, kRtkitPath, "org.freedesktop.RealtimeKit1", method,
                                                arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                                                &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = std::string("RealtimeKit: ") + (error ? error->message : "no answer");
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

framework::Status through_rtkit(pid_t tid, int priority) {
  return ask_rtkit([&](GDBusConnection* bus) {
    if (auto most = rtkit_property(bus, "MaxRealtimePriority")) priority = std::min<long long>(priority, *most);
    long limit = kRealtimeCpuLimitUs;
    if (auto most = rtkit_property(bus, "RTTimeUSecMax")) limit = std::min<long long>(limit, *most);
    limit_realtime_cpu(limit);
    return std::pair{"MakeThreadRealtimeWithPID",
                     g_variant_new("(ttu)", static_cast<guint64>(getpid()), static_cast<guint64>(tid),
                                   static_cast<guint32>(priority))};
  });
}

framework::Status through_rtkit_nice(pid_t tid, int nice) {
  return ask_rtkit([&](GDBusConnection* bus) {
    if (auto least = rtkit_property(bus, "MinNiceLevel")) nice = static_cast<int>(std::max<long long>(nice, *least));
    return std::pair{"MakeThreadHighPriorityWithPID",
                     g_variant_new("(tti)", static_cast<guint64>(getpid()), static_cast<guint64>(tid),
                                   static_cast<gint32>(nice))};
  });
}

}  // namespace

framework::Status raise_thread_priority(pid_t tid, int nice) {
  // On Linux a thread has its own nice level, set through its id.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return {};
  std::string first = std::string("setpriority: ") + std::strerror(errno);
  auto second = through_rtkit_nice(tid, nice);
  if (second) return second;
  return fail(first + "; " + second.error());
}

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

framework::Status make_thread_realtime(pid_t tid, int priority) {
  auto first = direct(tid, priority);
  if (first) return first;
  auto second = through_rtkit(tid, priority);
  if (second) return second;
  return fail(first.error() + "; " + second.error());
}

void note_realtime_outcome(const framework::Status& outcome) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto log = framework::log::get("quillbarrow_lib::audio");
    if (outcome) log->info("Audio stream threads run with real-time scheduling");
    else log->warn("The audio stream threads cannot run with real-time scheduling ({}): a busy machine may break the "
                   "sound", outcome.error());
  });
}

}  // namespace quillbarrow_lib::audio
