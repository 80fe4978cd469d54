/*
 * Builds Markdown tables of the settings from DocTable descriptions, filling ${...} placeholders
 * in each cell from the Setting records the row names, and throws std::logic_error wherever a
 * table and the settings disagree. HelpMarkdown walks each table. It writes the header and
 * separator, resolves each row's flags through SettingFor, and fills the cells through FillCell
 * and Placeholder. It counts how often each flag appears and checks coverage at the end.
 * PrintHelpMarkdown wraps this, writing either the whole text or one error line and returning 0 or
 * 1.
 */
#include "config/help_markdown.h"

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace weapon_detect {
namespace {

std::string Code(const std::string& text) { return "`" + text + "`"; }

std::string Join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

// The flags as typed: "`-m, --models DIR`", or a flag pair "`--realtime` / `--no-realtime`".
std::string OptionText(const Setting& s, const std::string& value) {
    // A flag pair shows as two code spans, and the value argument is not used.
    if (!s.offFlag.empty()) return Code(s.flags) + " / " + Code(s.offFlag);
    std::string flags;
    // With a value the commas become ", ": flags "-m,--models" and value "DIR" give "`-m, --models
    // DIR`".
    for (char c : s.flags) flags += c == ',' ? std::string(", ") : std::string(1, c);
    return Code(value.empty() ? flags : flags + " " + value);
}

// Every flag on its own: "`-m`, `--models`", "`--realtime`, `--no-realtime`".
std::string NamesText(const Setting& s) {
    std::vector<std::string> names;
    size_t start = 0;
    // Each comma-separated part becomes its own code span, with text copied as it stands.
    for (size_t comma; (comma = s.flags.find(',', start)) != std::string::npos; start = comma + 1) {
        names.push_back(Code(s.flags.substr(start, comma - start)));
    }
    names.push_back(Code(s.flags.substr(start)));
    if (!s.offFlag.empty()) names.push_back(Code(s.offFlag));
    return Join(names);
}

std::string KeyText(const Setting& s) {
    if (s.key.empty()) throw std::logic_error(s.Flag() + " has no config key to show");
    // A setting negated in the file is shown with ": false", the form the file takes to switch it
    // off.
    return Code(s.negatedInFile ? s.key + ": false" : s.key);
}

// The value a fresh Options holds, as the docs write it.
std::string DefaultText(const Setting& s) {
    // Built once and reused. Each field is read from it through the member pointer held in
    // s.field.
    static const Options defaults;
    // Returns std::string in type only, so it can stand in any branch; it always throws.
    const auto none = [&s]() -> std::string {
        throw std::logic_error(s.Flag() + " has no default of its own to show; write it in the row");
    };
    return std::visit(
        [&](auto member) -> std::string {
            const auto& value = defaults.*member;
            using T = std::decay_t<decltype(value)>;
            // bool is itself arithmetic, so it must be tested before the arithmetic branch to
            // print "on"/"off".
            if constexpr (std::is_same_v<T, bool>) {
                return value ? "on" : "off";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return value.empty() ? none() : Code(value);
            } else if constexpr (std::is_arithmetic_v<T>) {
                return FormatBound(static_cast<double>(value));
            } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
                return value ? (*value ? "on" : "off") : none();
            } else if constexpr (std::is_same_v<T, std::optional<double>>) {
                return value ? FormatBound(*value) : none();
            } else {
                return none();
            }
        },
        s.field);
}

// "0 to 1": the range every ranged setting of the row shares.
std::string RangeText(const std::vector<const Setting*>& settings) {
    // Settings without a range are skipped. Two settings of 0 to 1 give "0 to 1"; 0 to 1 beside 0
    // to 10 throws.
    std::optional<std::string> range;
    for (const Setting* s : settings) {
        if (!s->ranged) continue;
        const std::string text = FormatBound(s->low) + " to " + FormatBound(s->high);
        if (range && *range != text) throw std::logic_error("the settings of a row have different ranges");
        range = text;
    }
    if (!range) throw std::logic_error("no setting of the row has a range to show");
    return *range;
}

std::string Placeholder(const std::string& name, const std::string& argument,
                        const std::vector<const Setting*>& settings) {
    // ${range} yields one text for the whole row rather than one per setting.
    if (name == "range" && argument.empty()) return RangeText(settings);
    std::vector<std::string> parts;
    for (const Setting* s : settings) {
        // option is the only placeholder that takes an argument, as in "${option DIR}"; it is
        // joined per setting like the others.
        if (name == "option") parts.push_back(OptionText(*s, argument));
        else if (name == "names" && argument.empty()) parts.push_back(NamesText(*s));
        else if (name == "key" && argument.empty()) parts.push_back(KeyText(*s));
        else if (name == "default" && argument.empty()) parts.push_back(DefaultText(*s));
        else throw std::logic_error("unknown placeholder ${" + name + (argument.empty() ? "" : " " + argument) + "}");
    }
    // A row naming no settings leaves parts empty, so any placeholder other than range fails here.
    if (parts.empty()) throw std::logic_error("placeholder ${" + name + "} in a row without settings");
    return Join(parts);
}

std::string Row(const std::vector<std::string>& cells) {
    std::string line = "|";
    // An empty cell still yields its own " |" so the column count holds.
    for (const std::string& cell : cells) line += cell.empty() ? " |" : " " + cell + " |";
    return line + "\n";
}

// Each setting the table must hold appears in exactly one of its rows.
void CheckCoverage(const DocTable& table, const std::map<std::string, int>& rowsOf) {
    // rowsOf counts over the whole table, so a flag named twice, even in one row, fails here.
    for (const auto& [flag, rows] : rowsOf) {
        if (rows > 1) throw std::logic_error("the '" + table.name + "' table names " + flag + " twice");
        if (table.covers == DocTable::Covers::kConfigKeys && SettingFor(flag).key.empty()) {
            throw std::logic_error("the '" + table.name + "' table names " + flag + ", which has no config key");
        }
    }
    // A kListed table may name any subset of the settings; the other kinds must cover them all.
    if (table.covers == DocTable::Covers::kListed) return;
    for (const Setting& s : Settings()) {
        // A kConfigKeys table needs only the settings that have a config key.
        if (table.covers == DocTable::Covers::kConfigKeys && s.key.empty()) continue;
        if (rowsOf.count(s.Flag()) == 0) {
            throw std::logic_error("the '" + table.name + "' table lacks " + s.Flag() + " (settings_docs.cpp)");
        }
    }
}

}  // namespace

std::string FillCell(const std::string& cell, const std::vector<const Setting*>& settings) {
    std::string text;
    size_t at = 0;
    // Text between placeholders is copied unchanged. The first '}' after "${" closes it, and the
    // part after the first space is the argument.
    for (size_t open; (open = cell.find("${", at)) != std::string::npos;) {
        const size_t close = cell.find('}', open);
        if (close == std::string::npos) throw std::logic_error("unclosed placeholder in: " + cell);
        const std::string inside = cell.substr(open + 2, close - open - 2);
        const size_t space = inside.find(' ');
        const std::string name = inside.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : inside.substr(space + 1);
        text += cell.substr(at, open - at) + Placeholder(name, argument, settings);
        at = close + 1;
    }
    return text + cell.substr(at);
}

std::string HelpMarkdown(const std::vector<DocTable>& tables) {
    std::string text;
    for (const DocTable& table : tables) {
        // Each table opens with a marker comment, with a blank line between tables.
        text += std::string(text.empty() ? "" : "\n") +
                "<!-- generated by weapon-detect --help-markdown: " + table.name + " -->\n\n";
        text += Row(table.header) + "|";
        // The separator row has one "---|" per header column.
        for (size_t i = 0; i < table.header.size(); ++i) text += "---|";
        text += "\n";
        std::map<std::string, int> rowsOf;
        for (const DocRow& row : table.rows) {
            // Every row must have exactly as many cells as the header.
            if (row.cells.size() != table.header.size()) {
                throw std::logic_error("a row of the '" + table.name + "' table has " +
                                       std::to_string(row.cells.size()) + " cells");
            }
            std::vector<const Setting*> settings;
            for (const std::string& flag : row.settings) {
                settings.push_back(&SettingFor(flag));
                ++rowsOf[flag];
            }
            std::vector<std::string> cells;
            for (const std::string& cell : row.cells) cells.push_back(FillCell(cell, settings));
            text += Row(cells);
        }
        // Coverage can only be judged once every row of the table has been counted.
        CheckCoverage(table, rowsOf);
        text += "\n<!-- end -->\n";
    }
    return text;
}

int PrintHelpMarkdown(std::ostream& out, std::ostream& err) {
    try {
        // The whole text is built before anything is written, so a logic_error leaves out
        // untouched.
        out << HelpMarkdown() << std::flush;
        return 0;
    } catch (const std::logic_error& e) {
        err << "weapon-detect: --help-markdown: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace weapon_detect
