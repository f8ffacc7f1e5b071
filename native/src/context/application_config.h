#pragma once

// The program's static configuration: identity, the main window, the content security policy,
// plug-in settings and package information. Every value is fixed at build time; docs/values.md
// records the ones we chose.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vir {

inline constexpr std::string_view kProductName = "Vir-Evazove";
inline constexpr std::string_view kProductionBundleIdentifier = "de.zez-ov.cti";
inline constexpr std::string_view kTestBundleIdentifier = "de.zez-ov.cti.test";

// Origins under which the shell serves its protocols to the web view.
inline constexpr std::string_view kPageProtocolOrigin = "vir://localhost";  // the embedded web UI
inline constexpr std::string_view kIpcProtocolOrigin = "ipc://localhost";
inline constexpr std::string_view kFileProtocolOrigin = "asset://localhost";  // switched off

// Service origins the web UI may reach (the local development ports are in the policy only).
inline constexpr std::string_view kProductionApiOrigin = "https://api.zez-ov.de";
inline constexpr std::string_view kIdentityStagingOrigin = "https://identity.staging.zez-ov.de";
inline constexpr std::string_view kRelayStagingOrigin = "https://relay.staging.zez-ov.de";
inline constexpr std::string_view kBusinessOAuthStagingOrigin = "https://oauth.staging.zez-ov.de";
inline constexpr std::string_view kConfigurationStagingOrigin = "https://configuration.staging.zez-ov.de";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty: none
  std::string build_metadata;  // empty: none

  bool operator==(const SemanticVersion&) const = default;
};

// Semantic Versioning 2.0.0, strictly: no leading "v", no leading zeros, no empty identifiers.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct WindowSettings {
  std::string label;
  std::string url;  // path on the page protocol
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::optional<std::pair<int, int>> max_size;
  std::optional<std::pair<int, int>> position;
  bool center = false;
  bool create_at_start = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;  // the first click into an inactive window only activates it
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_enabled = true;
  bool link_previews_enabled = true;
  bool autofill_enabled = true;
  std::optional<std::string> parent;
};

struct SecuritySettings {
  std::string content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool freeze_prototype = false;
  bool shell_csp_additions_allowed = true;  // script hashes and nonces of served pages
  bool file_protocol_enabled = false;
  std::vector<std::string> file_protocol_scope;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::vector<std::string> capabilities;
  bool isolation = false;
};

struct DeepLinkSettings {
  std::vector<std::string> desktop_schemes;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public key file
  std::string windows_install_mode;
};

struct PluginSettings {
  DeepLinkSettings deep_link;
  UpdaterSettings updater;

  // {"deep-link": {"desktop": {"schemes": [...]}}, "updater": {"endpoints", "pubkey", "windows"}}
  nlohmann::ordered_json to_json() const;
};

struct ApplicationConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::string development_url;
  std::string frontend_dist;
  std::vector<std::string> packaging_icons;
  PluginSettings plugins;
};

struct PackageInformation {
  std::string name;
  SemanticVersion version;
  std::string package_name;
  std::string authors;
  std::string description;
};

// The policy text of every served page, before the page's script hashes are added.
const std::string& content_security_policy();

// The release update feed and signing key (the key is public; its private half never enters the repository).
UpdaterSettings release_updater_settings();

std::expected<ApplicationConfiguration, std::string> build_application_configuration(UpdaterSettings updater);
std::expected<PackageInformation, std::string> build_package_information();

// The invitation link the running build recognises: "vir-evazove://invitation" for the production
// identifier, "vir-evazove-test://invitation" for the test identifier, nothing for any other.
std::optional<std::string_view> invitation_link_for(std::string_view bundle_identifier);

}  // namespace vir
