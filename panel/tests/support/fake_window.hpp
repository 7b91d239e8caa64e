// A window that answers from fields a test sets and records what was done to it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/panel/window/window_ops.hpp"

namespace tolvaran::panel::fakes {

class FakeWindow final : public WindowOps {
 public:
  // What the window answers; an empty one fails with `refusal`.
  std::optional<double> scale = 1.0;
  std::optional<std::vector<Display>> display_list = std::vector<Display>{};
  std::optional<WindowPosition> position = WindowPosition{};
  std::optional<WindowSize> size = WindowSize{};
  // A set_size or set_position fails with this when set.
  std::optional<std::string> refuse_size;
  std::optional<std::string> refuse_position;
  // A start_drag fails with this when set.
  std::optional<std::string> refuse_drag;
  std::string refusal = "the window is gone";

  // What was done, in order.
  std::vector<WindowSize> sizes_set;
  std::vector<WindowPosition> positions_set;
  int shown = 0;
  int focused = 0;
  int closed = 0;
  int drags = 0;

  std::expected<double, std::string> scale_factor() override { return answer(scale); }
  std::expected<std::vector<Display>, std::string> displays() override { return answer(display_list); }
  std::expected<WindowPosition, std::string> outer_position() override { return answer(position); }
  std::expected<WindowSize, std::string> outer_size() override { return answer(size); }
  std::expected<void, std::string> set_size(WindowSize s) override {
    if (refuse_size) return std::unexpected(*refuse_size);
    sizes_set.push_back(s);
    size = s;
    return {};
  }
  std::expected<void, std::string> set_position(WindowPosition p) override {
    if (refuse_position) return std::unexpected(*refuse_position);
    positions_set.push_back(p);
    position = p;
    return {};
  }
  std::expected<void, std::string> show() override { return ++shown, std::expected<void, std::string>{}; }
  std::expected<void, std::string> focus() override { return ++focused, std::expected<void, std::string>{}; }
  std::expected<void, std::string> close() override { return ++closed, std::expected<void, std::string>{}; }
  std::expected<void, std::string> start_drag() override {
    if (refuse_drag) return std::unexpected(*refuse_drag);
    return ++drags, std::expected<void, std::string>{};
  }

 private:
  template <class T>
  std::expected<T, std::string> answer(const std::optional<T>& v) const {
    if (!v) return std::unexpected(refusal);
    return *v;
  }
};

}  // namespace tolvaran::panel::fakes
