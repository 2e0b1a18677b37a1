#pragma once
// Breaks in a recorded voice, counted sample by sample: the recording of a steady tone (the test microphone's
// 440 Hz sine) or of a sum of steady tones (the microphone and a sound) is run through the filter that cancels
// exactly those tones (for one tone of angular frequency w: x[n] - 2cos(w) x[n-1] + x[n-2]). What passes the
// filter is what the tones cannot explain: a cut (a stretch of silence: its two edges), a jump (samples dropped or
// repeated), a click. A clean recording passes almost nothing: the 16-bit rounding of a sink (a few 1e-5) and a
// resampler's slow change of pitch (a rate off by 1 % leaves about 3e-5 at half scale); one sample dropped leaves up
// to 0.029 at half scale, and at least 8e-4 even at the tone's peak.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pulse_helpers.hpp"

namespace qbtest {

struct VoiceBreaks {
  std::size_t breaks = 0;                // separate breaks found
  double seconds = 0;                    // length of the recording looked at
  std::size_t silent = 0;                // samples inside cuts
  std::vector<std::size_t> where;        // the first sample of each break (the first 64)
  double per_minute() const { return seconds > 0 ? breaks * 60.0 / seconds : 0.0; }
  std::string describe() const {
    std::string s = std::to_string(breaks) + " breaks in " + std::to_string(seconds) + " s (" +
                    std::to_string(per_minute()) + " a minute), " + std::to_string(silent * 1000 / 48000) +
                    " ms silent";
    if (!where.empty()) {
      s += ", at";
      for (std::size_t i = 0; i < where.size() && i < 8; ++i) s += " " + std::to_string(where[i] / 48) + " ms";
    }
    return s;
  }
};

// The coefficients of the filter that cancels tones of `frequencies` at `rate`: the product of one
// (1, -2cos w, 1) per tone.
inline std::vector<double> cancelling_filter(const std::vector<double>& frequencies, int rate) {
  std::vector<double> h{1.0};
  for (double f : frequencies) {
    const double c = -2.0 * std::cos(2.0 * M_PI * f / rate);
    std::vector<double> next(h.size() + 2, 0.0);
    for (std::size_t i = 0; i < h.size(); ++i) {
      next[i] += h[i];
      next[i + 1] += c * h[i];
      next[i + 2] += h[i];
    }
    h = std::move(next);
  }
  return h;
}

// The breaks in v[from, to): each sample whose filtered value passes `threshold` marks a disturbance; those closer
// than `merge` samples to one another, or with only silence (below `quiet`) between them, are one break.
inline VoiceBreaks count_voice_breaks(const std::vector<float>& v, std::size_t from, std::size_t to,
                                      const std::vector<double>& frequencies = {440.0}, double threshold = 0.002,
                                      int rate = 48000, float quiet = 0.02f) {
  VoiceBreaks out;
  to = std::min(to, v.size());
  const auto h = cancelling_filter(frequencies, rate);
  const std::size_t order = h.size() - 1;
  if (to <= from + order) return out;
  out.seconds = static_cast<double>(to - from) / rate;
  const std::size_t merge = static_cast<std::size_t>(rate / 100);  // 10 ms
  std::optional<std::size_t> last;       // the last disturbed sample of the break under way
  std::optional<std::size_t> last_loud;  // the last sample at or above `quiet` before the one looked at
  std::size_t quiet_run = 0;
  for (std::size_t n = from + order; n < to; ++n) {
    double r = 0;
    for (std::size_t k = 0; k <= order; ++k) r += h[k] * v[n - k];
    if (std::fabs(r) > threshold) {
      // Within the merge distance of the last disturbance, or with nothing but silence since: the same break.
      const bool same = last && (n - *last <= merge || !last_loud || *last_loud <= *last);
      if (!same) {
        ++out.breaks;
        if (out.where.size() < 64) out.where.push_back(n);
      }
      last = n;
    }
    const bool loud = std::fabs(v[n]) >= quiet;
    quiet_run = loud ? 0 : quiet_run + 1;
    if (quiet_run >= static_cast<std::size_t>(rate / 400)) ++out.silent;  // counted past 2.5 ms
    if (loud) last_loud = n;
  }
  return out;
}

// The stretch of a recording where a tone of at least `level` (peak) is present: from its first 10 ms window at that
// level to its last, each end moved in by `margin` samples.
inline std::optional<std::pair<std::size_t, std::size_t>> tone_span(const std::vector<float>& v, float level,
                                                                    std::size_t margin = 4800) {
  constexpr std::size_t kWindow = 480;
  std::optional<std::size_t> first, last;
  for (std::size_t w = 0; w + kWindow <= v.size(); w += kWindow) {
    float peak = 0;
    for (std::size_t i = w; i < w + kWindow; ++i) peak = std::max(peak, std::fabs(v[i]));
    if (peak < level) continue;
    if (!first) first = w;
    last = w + kWindow;
  }
  if (!first || *last < *first + 2 * margin) return std::nullopt;
  return std::make_pair(*first + margin, *last - margin);
}

// The sound server's own loopback from a microphone to a null sink of its own ("loopback_check"), beside the
// engine's bridge, for as long as it lives.
class ServerLoopback {
 public:
  explicit ServerLoopback(const std::string& microphone)
      : sink_({"module-null-sink", "sink_name=loopback_check", "rate=48000",
               "sink_properties=device.description=loopback_check"}),
        loop_({"module-loopback", "source=" + microphone, "sink=loopback_check", "latency_msec=20",
               "source_dont_move=true", "sink_dont_move=true"}) {}
  bool ok() const { return sink_.ok() && loop_.ok(); }
  static constexpr const char* kMonitor = "loopback_check.monitor";

 private:
  Module sink_, loop_;
};

// The same stretch of time recorded from several sources at once: each recording cut to `seconds` from the moment
// all of them run (however late a busy machine delivers them, within the time allowed).
inline std::vector<std::vector<float>> record_together(const std::vector<std::string>& sources, double seconds) {
  std::vector<std::unique_ptr<Capture>> captures;
  for (const auto& s : sources) captures.push_back(std::make_unique<Capture>(s));
  for (auto& c : captures)
    if (!c->wait_started()) return {};
  std::vector<std::size_t> from;
  for (auto& c : captures) from.push_back(c->size());
  const auto wanted = static_cast<std::size_t>(seconds * Capture::kRate);
  for (int i = 0; i < 100000; ++i) {
    bool all = true;
    for (std::size_t k = 0; k < captures.size(); ++k) all = all && captures[k]->size() >= from[k] + wanted;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::vector<float>> out;
  for (std::size_t k = 0; k < captures.size(); ++k) {
    auto v = captures[k]->finish(std::chrono::milliseconds(0));
    const std::size_t a = std::min(from[k], v.size()), b = std::min(a + wanted, v.size());
    out.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b));
  }
  return out;
}

// The breaks in a whole recording of the microphone's tone (10 ms at each edge left out).
inline VoiceBreaks breaks_in(const std::vector<float>& v, const std::vector<double>& frequencies = {440.0}) {
  if (v.size() < 960) return VoiceBreaks{};
  return count_voice_breaks(v, 480, v.size() - 480, frequencies);
}

}  // namespace qbtest
