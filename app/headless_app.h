// An application handle without a window: for the command-line tools and the tests. Events go to the
// sink it is given; there are no windows, and nothing is opened on the desktop.
#pragma once

#include <memory>
#include <string>

#include "app/app_handle.h"

namespace nv::app {

class HeadlessApp final : public AppHandle {
 public:
  explicit HeadlessApp(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}

  EventSink& events() override { return *events_; }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  Status open_path(const std::filesystem::path& path) override {
    return failf("cannot open {} without a desktop", path.string());
  }
  Status open_url(std::string_view url) override { return failf("cannot open {} without a desktop", url); }
  void request_exit() override {}
  void restart() override {}

 private:
  std::shared_ptr<EventSink> events_;
};

}  // namespace nv::app
