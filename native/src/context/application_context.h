#pragma once

// The one immutable record the shell is built from: configuration, embedded web UI, window access
// policy, default window icon and package information. Built once at start-up, read-only afterwards
// and shared by every thread without a lock.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/access_policy.h"
#include "context/application_config.h"
#include "context/embedded_assets.h"

namespace vir {

// 32 × 32 RGBA, rows top to bottom.
struct WindowIcon {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 32;
  std::array<std::uint8_t, kWidth * kHeight * 4> rgba{};
};

class ApplicationContext {
 public:
  ApplicationContext(ApplicationConfiguration configuration, WindowAccessPolicy access_policy,
                     WindowIcon default_window_icon, PackageInformation package_information,
                     EmbeddedAssetTable assets);

  const ApplicationConfiguration& configuration() const { return configuration_; }
  const EmbeddedAssetTable& assets() const { return *assets_; }
  const WindowAccessPolicy& access_policy() const { return access_policy_; }
  const WindowIcon& default_window_icon() const { return default_window_icon_; }
  // None: the tray's icon is made from the default window icon.
  const std::optional<WindowIcon>& tray_icon() const { return tray_icon_; }
  const PackageInformation& package_information() const { return package_information_; }

  // The asset of exactly `key` (already decoded by the page protocol), with the configured policy.
  std::optional<ServedAsset> serve_asset(std::string_view key) const;

 private:
  ApplicationConfiguration configuration_;
  WindowAccessPolicy access_policy_;
  WindowIcon default_window_icon_;
  std::optional<WindowIcon> tray_icon_;
  PackageInformation package_information_;
  std::unique_ptr<const EmbeddedAssetTable> assets_;
};

// Builds the context from the asset table the start-up filled. Fails only on a broken compiled-in
// value (version, development URL, a policy pattern); the text is one line for standard error.
std::expected<ApplicationContext, std::string> build_application_context(EmbeddedAssetTable assets);

#if VIR_TEST_FLAVOUR
// Test flavour only: the updater settings of a loopback update double instead of the release feed.
std::expected<ApplicationContext, std::string> build_application_context(EmbeddedAssetTable assets,
                                                                         UpdaterSettings updater);
#endif

}  // namespace vir
