// The settings' tables in docs/host-program.md, row by row, keyed by the settings of the table
// (settings.h). Only the reviewed prose is written here: a cell's placeholders are filled in
// from the settings of its row (help_markdown.h), so their names, config keys, defaults and
// ranges are those the program really has.
#pragma once

#include <string>
#include <vector>

namespace weapon_detect {

// One row of a table. Placeholders in a cell, filled in from the row's settings in order and
// joined with ", ":
//   ${option}, ${option VALUE}  the flags as typed, "`-m, --models DIR`"; a flag pair
//                               "`--realtime` / `--no-realtime`"
//   ${names}                    every flag on its own, "`-m`, `--models`"
//   ${key}                      the site config key, "`models`"; a negated one "`clips: false`"
//   ${default}                  the default value, "0.5", "`-`", "off"
//   ${range}                    the inclusive range, "0 to 1" (every ranged setting of the row alike)
struct DocRow {
    std::vector<std::string> settings;  // long flags or positional names; empty for a row of its own
    std::vector<std::string> cells;     // one per column
};

struct DocTable {
    // Which settings the table must hold, each exactly once: every one, those with a site config
    // key, or only those its rows name.
    enum class Covers { kAll, kConfigKeys, kListed };

    std::string name;  // the region's name in the marker comments: "options"
    std::vector<std::string> header;
    Covers covers = Covers::kListed;
    std::vector<DocRow> rows;
};

// The tables of docs/host-program.md, in the order they appear there.
const std::vector<DocTable>& DocTables();

}  // namespace weapon_detect
