#pragma once
// The content of one splash window, handed from the launcher's flow to the window's own
// task, and the interface through which the launcher drives a window.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "splash/brand.hpp"

struct splashState {
  void SetStep(const std::string& step);
  void SetBrand(const splashBrand& brand);
  std::pair<splashBrand, std::string> snapshot() const;

 private:
  mutable std::mutex mu;
  splashBrand brand;
  std::string step = "Starting...";
};

struct splashUI {
  virtual ~splashUI() = default;
  // True when a top-level window other than the splash has a title holding one of the
  // non-empty texts and is new (absent from `before`) or also names the product.
  virtual bool AppWindowOpen(const std::vector<std::string>& titles, const std::optional<std::set<uint32_t>>& before) = 0;
  virtual void Close() = 0;
  virtual void SetBrand(const splashBrand& brand) = 0;
  virtual void SetStep(const std::string& step) = 0;
  // The start goes on in another process (its id): returns once that one's own splash is on
  // the screen, or it has ended, or a few seconds went by, so that no blank moment comes
  // between the two windows. Where the start keeps its process, there is nothing to wait for.
  virtual void HandOver(long long /*successor*/) {}
};

// Offered by windows that know how they were scaled.
struct splashScaled {
  virtual ~splashScaled() = default;
  virtual std::pair<double, std::string> Scale() const = 0;
};

// Opens the splash window of this platform (splash_linux.cpp, splash_windows.cpp).
std::shared_ptr<splashUI> startSplash(const std::string& windowTitle);
