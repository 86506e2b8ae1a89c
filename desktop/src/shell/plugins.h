// Plugins whose behaviour lives elsewhere for now: they hold their place in the start-up order
// (their owners fill them in) and initialise to nothing.
#pragma once

#include <string>

#include "shell/application.h"

namespace quillo::shell {

class SlotPlugin final : public Plugin {
public:
    explicit SlotPlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    Result<PluginOutcome> initialize(Application&) override { return PluginOutcome{}; }

private:
    std::string name_;
};

}  // namespace quillo::shell
