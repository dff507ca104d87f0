// A small stand-in for the desktop shell: managed objects and a recorder of the events, no windows.
#pragma once

#include <memory>

#include "app/app_handle.h"
#include "app/events.h"

namespace nv::testing {

class FakeApp final : public app::AppHandle {
 public:
  EventSink& events() override { return *recorder; }
  std::shared_ptr<app::Window> window(std::string_view) override { return nullptr; }
  Status open_path(const std::filesystem::path&) override { return {}; }
  Status open_url(std::string_view) override { return {}; }
  void request_exit() override {}
  void restart() override {}

  std::shared_ptr<RecordingEventSink> recorder = std::make_shared<RecordingEventSink>();
};

}  // namespace nv::testing
