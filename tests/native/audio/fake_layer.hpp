/*
 * Simulates an audio device layer without any sound hardware. A test fills the layer with devices,
 * sets the errors it wants, and hands the layer to the code under test, which opens streams
 * through it. An output stream renders its mixer on its own thread, while an input stream delivers
 * only what the test pushes. Callers own the streams; the layer keeps raw pointers that the stream
 * destructors clear under the shared mutex, so the layer must outlive every stream it made.
 */
#pragma once
// A device layer in memory: devices with names (or unreadable names), outputs whose streams pull their mixer in
// real time on a thread of their own, and inputs whose blocks and errors the test pushes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "audio/device_layer.hpp"

namespace qbtest {

using namespace quillbarrow_lib::audio;

struct FakeDevice final : Device {
  FakeDevice(Direction d, std::string n, bool readable = true) : dir(d), device_name(std::move(n)), name_ok(readable) {}
  Direction dir;
  std::string device_name;
  // When false, name() fails but device_name keeps its text, so remove() can still find the
  // device.
  bool name_ok;
  StreamConfig config{2, 48000, SampleFormat::F32};
  std::optional<std::string> monitor;
  Direction direction() const override { return dir; }
  framework::Result<std::string> name() const override {
    if (!name_ok) return framework::fail("device name unreadable");
    return device_name;
  }
  framework::Result<StreamConfig> default_output_config() const override { return config; }
  framework::Result<StreamConfig> default_input_config() const override { return config; }
  std::optional<std::string> monitor_of() const override { return monitor; }
};

class FakeLayer;

// Pulls its mixer by 5 ms blocks, in real time, until released, failed or stalled.
class FakeOutput final : public OutputStream {
 public:
  FakeOutput(std::shared_ptr<Mixer> mixer, FakeLayer& layer, std::atomic<int>& alive)
      : mixer_(std::move(mixer)), layer_(layer), alive_(alive) {
    // The thread starts in the constructor body, once the flags and the peak it reads have been
    // initialised.
    ++alive_;
    thread_ = std::thread([this] {
      // Integer division: 48000 Hz gives 240 frames, and 44100 Hz gives 220. With two channels at
      // 48000 Hz the interleaved buffer holds 480 floats.
      const std::size_t frames = mixer_->sample_rate() / 200;
      std::vector<float> buf(frames * mixer_->channels());
      while (!quit_.load()) {
        if (!stalled_.load()) {
          mixer_->render(buf.data(), frames);
          float p = 0;
          for (float s : buf) p = std::max(p, std::fabs(s));
          if (p > peak_.load()) peak_.store(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~FakeOutput() override;
  // The device vanished: the stream fails and stops pulling.
  void fail(const std::string& text = "Entity killed") {
    // Only rendering stops, and a block already in progress may still finish. The thread keeps
    // looping until the destructor sets quit_.
    stalled_.store(true);
    mixer_->mark_failed(text);
  }
  void stall() { stalled_.store(true); }
  // Reads and clears in one atomic step, so each call covers the time since the previous one.
  float take_peak() { return peak_.exchange(0.0f); }
  Mixer& mixer() { return *mixer_; }

 private:
  std::shared_ptr<Mixer> mixer_;
  FakeLayer& layer_;
  std::atomic<int>& alive_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<float> peak_{0.0f};
  std::thread thread_;
};

class FakeInput final : public InputStream {
 public:
  FakeInput(InputCallbacks cb, FakeLayer& layer);
  ~FakeInput() override;
  framework::Status start() override;
  InputCallbacks cb_;
  FakeLayer& layer_;
};

class FakeLayer final : public DeviceLayer {
 public:
  // The returned pointer is shared with the list, so a test can change the device's config or
  // monitor after adding it.
  std::shared_ptr<FakeDevice> add(Direction d, const std::string& name, bool readable = true) {
    auto dev = std::make_shared<FakeDevice>(d, name, readable);
    std::lock_guard l(mutex);
    list.push_back(dev);
    return dev;
  }
  // Drops every listed device of that name, in either direction. The defaults and the streams
  // already open are left as they are.
  void remove(const std::string& name) {
    std::lock_guard l(mutex);
    std::erase_if(list, [&](auto& d) { return d->device_name == name; });
  }

  DevicePtr default_device(Direction d) override {
    std::lock_guard l(mutex);
    return d == Direction::Input ? default_input : default_output;
  }
  framework::Result<std::vector<DevicePtr>> devices() override {
    std::lock_guard l(mutex);
    // Counted before the error check, so failed enumerations count too.
    ++enumerations;
    if (enumeration_error) return framework::fail(*enumeration_error);
    return std::vector<DevicePtr>(list.begin(), list.end());
  }
  framework::Result<std::unique_ptr<OutputStream>> open_output(const DevicePtr& device, const StreamConfig&,
                                                               std::shared_ptr<Mixer> mixer) override {
    auto name = *device->name();
    std::lock_guard l(mutex);
    // A refused open starts no thread and leaves outputs and opened unchanged.
    if (failing_outputs.count(name)) return framework::fail("cannot open " + name);
    auto out = std::make_unique<FakeOutput>(std::move(mixer), *this, alive_outputs);
    // Reopening a name replaces the pointer, while the earlier stream lives on with its owner.
    outputs[name] = out.get();
    opened.push_back(name);
    // The open still succeeds: the caller receives a stream that has already failed.
    if (vanishing_outputs.count(name)) out->fail();  // the device goes away right after the stream opened
    return std::unique_ptr<OutputStream>(std::move(out));
  }
  framework::Result<std::unique_ptr<InputStream>> build_input(const DevicePtr&, const StreamConfig&,
                                                              InputCallbacks callbacks,
                                                              OutputStream* = nullptr) override {
    std::lock_guard l(mutex);
    if (input_build_error) return framework::fail(*input_build_error);
    auto in = std::make_unique<FakeInput>(std::move(callbacks), *this);
    // Registered before start(): input_error() works from here on, whereas push() also needs
    // input_started.
    input = in.get();
    ++inputs_built;
    return std::unique_ptr<InputStream>(std::move(in));
  }

  // Delivers a block to the running input, as the capture thread would.
  bool push(SampleFormat f, const void* data, std::size_t samples) {
    std::lock_guard l(mutex);
    if (!input || !input_started) return false;
    // The callback runs with the mutex held, so another thread destroying this input waits until
    // the callback returns.
    input->cb_.on_data(InputBlock{f, data, samples});
    return true;
  }
  bool input_error(const std::string& text) {
    std::lock_guard l(mutex);
    if (!input) return false;
    input->cb_.on_error(text);
    return true;
  }
  FakeOutput* output(const std::string& name) {
    std::lock_guard l(mutex);
    auto it = outputs.find(name);
    return it == outputs.end() ? nullptr : it->second;
  }

  // Recursive because push() and input_error() hold it during callbacks, which may call the layer
  // again on the same thread.
  std::recursive_mutex mutex;
  std::vector<std::shared_ptr<FakeDevice>> list;
  std::shared_ptr<FakeDevice> default_input;
  std::shared_ptr<FakeDevice> default_output;
  std::optional<std::string> enumeration_error;
  std::optional<std::string> input_build_error;
  std::optional<std::string> input_start_error;
  std::set<std::string> failing_outputs;
  std::set<std::string> vanishing_outputs;
  std::map<std::string, FakeOutput*> outputs;  // the latest stream per device name
  std::vector<std::string> opened;
  std::atomic<int> alive_outputs{0};
  std::atomic<int> alive_inputs{0};
  FakeInput* input = nullptr;
  bool input_started = false;
  int enumerations = 0;
  int inputs_built = 0;
};

inline FakeOutput::~FakeOutput() {
  // Stop and join come first, as the thread uses this object's members; joining before taking the
  // mutex keeps the layer available meanwhile.
  quit_.store(true);
  thread_.join();
  std::lock_guard l(layer_.mutex);
  for (auto it = layer_.outputs.begin(); it != layer_.outputs.end(); ++it)
    if (it->second == this) {
      layer_.outputs.erase(it);
      break;
    }
  --alive_;
}

inline FakeInput::FakeInput(InputCallbacks cb, FakeLayer& layer) : cb_(std::move(cb)), layer_(layer) {
  ++layer_.alive_inputs;
}

inline FakeInput::~FakeInput() {
  std::lock_guard l(layer_.mutex);
  // An older input being destroyed must not clear the registration of the one that replaced it.
  if (layer_.input == this) {
    layer_.input = nullptr;
    layer_.input_started = false;
  }
  --layer_.alive_inputs;
}

inline framework::Status FakeInput::start() {
  std::lock_guard l(layer_.mutex);
  // On failure the input stays registered but not started.
  if (layer_.input_start_error) return framework::fail(*layer_.input_start_error);
  layer_.input_started = true;
  return {};
}

// The usual set: "Mic" (default input), "Headset" (default output), "Cable".
inline std::shared_ptr<FakeLayer> standard_layer() {
  auto l = std::make_shared<FakeLayer>();
  l->default_input = l->add(Direction::Input, "Mic");
  l->default_output = l->add(Direction::Output, "Headset");
  l->add(Direction::Output, "Cable");
  return l;
}

}  // namespace qbtest
