#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sql {

// Every migration runs forward only; none has a reverse step.
enum class MigrationKind { Forward };

struct Migration {
    std::int64_t version;
    std::string description;
    std::string sql; // may hold several statements; digested byte for byte
    MigrationKind kind = MigrationKind::Forward;
};

// Database URL ("sqlite:<file name>") -> its migrations, in ascending version order.
using MigrationSets = std::map<std::string, std::vector<Migration>>;

} // namespace sql
