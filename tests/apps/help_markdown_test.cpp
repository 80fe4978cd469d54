// The docs' settings tables (weapon-detect --help-markdown): the placeholders fill in what the
// settings table says, refuse what a setting cannot show, and every table holds the settings it
// must, once each. That the committed docs match is the docs_tables test (tests/CMakeLists.txt).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/help_markdown.h"

using namespace weapon_detect;

namespace {

std::vector<const Setting*> SettingsOf(const std::vector<std::string>& flags) {
    std::vector<const Setting*> settings;
    for (const std::string& flag : flags) settings.push_back(&SettingFor(flag));
    return settings;
}

std::string ErrorOf(const std::vector<DocTable>& tables) {
    try {
        HelpMarkdown(tables);
    } catch (const std::logic_error& e) {
        return e.what();
    }
    return "";
}

TEST(HelpMarkdownTest, PlaceholdersShowTheSettingsAsTheTableHasThem) {
    struct Case {
        std::string cell;
        std::vector<std::string> flags;
        std::string shown;
    };
    const Case cases[] = {
        {"${option DIR}", {"--models"}, "`-m, --models DIR`"},
        {"${option}", {"--realtime"}, "`--realtime` / `--no-realtime`"},
        {"${option S}", {"--clip-before", "--clip-after"}, "`--clip-before S`, `--clip-after S`"},
        {"${option}", {"inputs"}, "`inputs`"},
        {"${names}", {"--quiet"}, "`-q`, `--quiet`"},
        {"${names}", {"--append"}, "`--append`, `--no-append`"},
        {"${key}", {"--mqtt"}, "`mqtt.host`"},
        {"${key}", {"--no-clips"}, "`clips: false`"},
        {"${default}", {"--threshold"}, "0.5"},
        {"${default} (all)", {"--max-frames"}, "0 (all)"},
        {"${default}", {"--mqtt-topic"}, "`weapon-detect`"},
        {"${default}", {"--loop"}, "off"},
        {"${default}", {"--clip-before", "--clip-after"}, "5, 5"},
        {"from ${range} s", {"--stall-timeout"}, "from 0.5 to 3600 s"},
        {"${range}", {"--max-reconnects"}, "-1 to 1000000"},
        // Braces of the prose stay as they are.
        {"`info{precision=\"f32\"}`", {}, "`info{precision=\"f32\"}`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FillCell(c.cell, SettingsOf(c.flags)), c.shown) << c.cell;
    }
}

TEST(HelpMarkdownTest, PlaceholdersASettingCannotFillAreRefused) {
    struct Case {
        std::string cell;
        std::vector<std::string> flags;
    };
    const Case cases[] = {
        {"${range}", {"--models"}},                  // no range
        {"${range}", {"--stride", "--quiet-time"}},  // two different ones
        {"${key}", {"--output-dir"}},                // command line only
        {"${default}", {"--mqtt"}},                  // nothing to show: the row says it
        {"${default}", {"--stats-interval"}},        // unset until the run decides
        {"${default}", {}},                          // a row without settings
        {"${defaults}", {"--threshold"}},            // a misspelling
        {"${key x}", {"--threshold"}},               // an argument it does not take
        {"${default", {"--threshold"}},              // unclosed
    };
    for (const Case& c : cases) {
        EXPECT_THROW(FillCell(c.cell, SettingsOf(c.flags)), std::logic_error) << c.cell;
    }
}

TEST(HelpMarkdownTest, EveryTableHoldsItsSettingsOnceEach) {
    ASSERT_EQ(ErrorOf(DocTables()), "");

    auto withRows = [](const std::string& table, auto change) {
        std::vector<DocTable> tables = DocTables();
        for (DocTable& t : tables) {
            if (t.name == table) change(t.rows);
        }
        return tables;
    };
    // The table without this setting: its row goes, or loses the setting when it has others.
    auto without = [&](const std::string& table, const std::string& flag) {
        return withRows(table, [&](std::vector<DocRow>& rows) {
            for (auto row = rows.begin(); row != rows.end(); ++row) {
                auto at = std::find(row->settings.begin(), row->settings.end(), flag);
                if (at == row->settings.end()) continue;
                row->settings.erase(at);
                if (row->settings.empty()) rows.erase(row);
                return;
            }
        });
    };
    auto expectRefused = [](const std::vector<DocTable>& tables, const std::string& why) {
        const std::string error = ErrorOf(tables);
        EXPECT_NE(error.find(why), std::string::npos) << "'" << error << "' does not say " << why;
    };
    // A new setting without its row fails the docs, naming it.
    expectRefused(without("options", "--loop"), "lacks --loop");
    expectRefused(without("site-config", "--tls-cert"), "lacks --tls-cert");
    expectRefused(withRows("site-config",
                           [](std::vector<DocRow>& rows) {
                               rows.push_back({{"--output-dir"}, {"", "", "", ""}});
                           }),
                  "--output-dir, which has no config key");
    expectRefused(withRows("storage", [](std::vector<DocRow>& rows) { rows.push_back(rows.front()); }),
                  "names --retain-days twice");
    expectRefused(withRows("options", [](std::vector<DocRow>& rows) { rows.front().cells.pop_back(); }), "2 cells");
}

}  // namespace
