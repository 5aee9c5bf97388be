// The compiled-in application context: identity, the one window, the page's policy, the grants
// of the main window and the embedded assets. Built once before the shell starts; never changed.
#pragma once

#include "shell/assets.h"

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace shell {

struct PackageInfo {
    std::string product_name;
    std::string version;
    std::string package_name;
    std::string description;
    std::string bundle_identifier;
};

struct WindowConfig {
    std::string label;
    std::string url; // relative to the application origin
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool resizable = true;
    bool zoom_hotkeys = false;
    bool drag_drop = true;
};

// Plugin operations a window may call, as "plugin|operation"; the opener's open-URL is further
// limited to addresses matching one of `open_url_patterns`.
struct Grant {
    std::string window_label;
    std::set<std::string> operations;
    std::vector<std::string> open_url_patterns;
};

struct AppContext {
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::vector<Grant> grants;
    nlohmann::json plugin_config; // data only on this build
    std::vector<std::string> icons; // packaging data
    std::string site_origin;
    std::string dev_url; // set in development builds only
    const AssetTable* assets = nullptr;

    const Grant* grant_for(const std::string& label) const;
};

} // namespace shell
