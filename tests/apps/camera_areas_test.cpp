// Masks and zones of a camera: the site config's polygons refused with file, line and key,
// and the rules (half a box's area under a mask, any overlap with a zone) on boxes.
#include <string>

#include <gtest/gtest.h>

#include "camera/area_rules.h"
#include "config/site_config.h"

using namespace weapon_detect;

namespace {

// Tests camera masks and zones in two layers: the site config parser must refuse bad polygons,
// zone names and require lists with an error that starts with file, line and key path, and must
// read good ones. `AreaRules` must then judge pixel boxes against those normalized polygons. A box
// is Masked when at least half its in-frame area lies under the union of masks. It touches a zone
// only when they share positive area, and it is OutsideRequired when it touches no required zone.
// Each config is `kHead` plus the camera's indented keys, parsed under the name "site.yaml".
const std::string kHead = "cameras:\n  - input: a.mp4\n";  // the camera's keys start on line 3

// Alternates x between 0 and 1 at y 0.5, so n=3 gives "[[0, 0.5], [1, 0.5], [0, 0.5]]". The points
// repeat, so the 65-point case expects the count error to be reported before any shape error.
std::string Points(int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += std::string(i ? ", " : "") + "[" + std::to_string(i % 2) + ", 0.5]";
    return list + "]";
}

}  // namespace

TEST(CameraAreas, BadPolygonsAndZonesAreRefusedWithLineAndKey) {
    const std::string square = "[[0, 0], [1, 0], [1, 1], [0, 1]]";
    std::string manyMasks = "    mask:\n";
    // 33 valid squares, one over the 32-mask limit, so only the count can fail.
    for (int i = 0; i < 33; ++i) manyMasks += "      - " + square + "\n";
    // Each case carries a trace label, the camera keys to append to `kHead`, and the expected
    // start of the error.
    const struct {
        std::string name, camera, message;
    } cases[] = {
        {"two points", "    mask:\n      - [[0, 0], [1, 0]]\n",
         "site.yaml:4: cameras[0].mask[0]: has 2 points; a polygon needs at least 3"},
        {"x beyond the frame", "    mask:\n      - [[0, 0], [1.2, 0], [1, 1]]\n",
         "site.yaml:4: cameras[0].mask[0][1][0]: x must be a number from 0 to 1"},
        {"y below the frame", "    mask:\n      - " + square + "\n      - [[0, 0], [1, -0.1], [1, 1]]\n",
         "site.yaml:5: cameras[0].mask[1][1][1]: y must be a number from 0 to 1"},
        {"not a number", "    mask:\n      - [[0, 0], [left, 0], [1, 1]]\n",
         "site.yaml:4: cameras[0].mask[0][1][0]: x must be a number from 0 to 1 (a share of the frame's width), "
         "not 'left'"},
        {"not a number either", "    mask:\n      - [[0, 0], [.nan, 0], [1, 1]]\n",
         "site.yaml:4: cameras[0].mask[0][1][0]: x must be a number from 0 to 1"},
        {"a point of three", "    mask:\n      - [[0, 0, 0], [1, 0], [1, 1]]\n",
         "site.yaml:4: cameras[0].mask[0][0]: must be a point [x, y]"},
        {"a bow tie", "    mask:\n      - [[0, 0], [1, 1], [1, 0], [0, 1]]\n",
         "site.yaml:4: cameras[0].mask[0]: crosses itself: edges 0 and 2 meet"},
        {"a vertex on a far edge", "    mask:\n      - [[0, 0], [1, 0], [1, 1], [0.5, 0], [0, 1]]\n",
         "site.yaml:4: cameras[0].mask[0]: crosses itself"},
        {"folded back", "    mask:\n      - [[0, 0], [1, 0], [0.5, 0], [0.5, 1]]\n",
         "site.yaml:4: cameras[0].mask[0]: edges 0 and 1 fold back over each other"},
        {"on one line", "    mask:\n      - [[0, 0], [0.5, 0.5], [1, 1]]\n",
         "site.yaml:4: cameras[0].mask[0]: edges 1 and 2 fold back over each other"},
        {"a point twice", "    mask:\n      - [[0, 0], [1, 0], [1, 0], [0, 1]]\n",
         "site.yaml:4: cameras[0].mask[0]: points 1 and 2 are the same"},
        {"too many points", "    mask:\n      - " + Points(65) + "\n",
         "site.yaml:4: cameras[0].mask[0]: has 65 points; at most 64 are allowed"},
        {"too many masks", manyMasks, "site.yaml:4: cameras[0].mask: has 33 entries; at most 32 are allowed"},
        {"mask not a list", "    mask: everywhere\n", "site.yaml:3: cameras[0].mask: must be a list of polygons"},
        {"a zone's bad polygon", "    zones:\n      - name: door\n        polygon: [[0, 0], [1, 0]]\n",
         "site.yaml:5: cameras[0].zones[0].polygon: has 2 points"},
        {"an empty zone name", "    zones:\n      - name: ''\n        polygon: " + square + "\n",
         "site.yaml:4: cameras[0].zones[0].name: must not be empty"},
        {"a long zone name",
         "    zones:\n      - name: " + std::string(65, 'z') + "\n        polygon: " + square + "\n",
         "site.yaml:4: cameras[0].zones[0].name: longer than 64 bytes"},
        {"a zone name twice",
         "    zones:\n      - {name: door, polygon: " + square + "}\n      - {name: door, polygon: " + square + "}\n",
         "site.yaml:5: cameras[0].zones[1].name: 'door' is already the name of cameras[0].zones[0]"},
        {"a zone without its polygon", "    zones:\n      - name: door\n",
         "site.yaml:4: cameras[0].zones[0]: has no 'polygon'"},
        {"an unknown zone key", "    zones:\n      - {name: door, colour: red, polygon: " + square + "}\n",
         "site.yaml:4: cameras[0].zones[0].colour: unknown key (known: name, polygon)"},
        {"require of an unknown zone", "    require: gate\n    zones:\n      - {name: door, polygon: " + square + "}\n",
         "site.yaml:3: cameras[0].require: no zone of this camera is named 'gate' (its zones: door)"},
        {"require of a camera without zones", "    require: [gate]\n",
         "site.yaml:3: cameras[0].require[0]: no zone of this camera is named 'gate' (it has none)"},
        {"require of nothing", "    require: []\n", "site.yaml:3: cameras[0].require: names no zone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The second argument is the file name that every expected message begins with.
            ParseSiteConfig(kHead + c.camera, "site.yaml");
            // Reached only when the parser returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // `rfind` at position 0 tests for a prefix, so a case such as "crosses itself" can
            // leave out the rest of the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

TEST(CameraAreas, MasksZonesAndRequireAreRead) {
    const SiteConfig site = ParseSiteConfig(kHead +
                                                "    mask:\n"
                                                "      - [[0, 0], [0.5, 0], [0.5, 0.25]]\n"
                                                "    zones:\n"
                                                "      - name: door\n"
                                                "        polygon: [[0, 0.5], [1, 0.5], [1, 1], [0, 1]]\n"
                                                "      - {name: yard, polygon: [[0, 0], [1, 0], [1, 0.5]]}\n"
                                                "    require: door\n"
                                                "  - input: b.mp4\n"
                                                "    require: [ramp, ramp]\n"
                                                "    zones: [{name: ramp, polygon: [[0, 0], [1, 0], [0, 1]]}]\n",
                                            "site.yaml");
    const CameraAreas& a = site.cameras[0].areas;
    ASSERT_EQ(a.masks.size(), 1u);
    EXPECT_DOUBLE_EQ(a.masks[0][2].y, 0.25);
    ASSERT_EQ(a.zones.size(), 2u);
    EXPECT_EQ(a.zones[1].name, "yard");
    EXPECT_EQ(a.require, std::vector<std::string>{"door"});
    // The second camera lists "ramp" twice and before its zones. The single expected entry shows
    // duplicates collapse and that order does not matter.
    EXPECT_EQ(site.cameras[1].areas.require, std::vector<std::string>{"ramp"}) << "require may come before zones";
    // The integer 1 in the YAML dumps as 1.0, so coordinates are held as doubles.
    EXPECT_EQ(a.Json()["zones"][0]["polygon"][1].dump(), "[1.0,0.5]");

    // The packaged example shows one camera with a mask and a zone.
    const SiteConfig example = LoadSiteConfig(SITE_EXAMPLE);
    // Index 1 is the example's second camera.
    EXPECT_EQ(example.cameras[1].areas.masks.size(), 1u);
    EXPECT_EQ(example.cameras[1].areas.zones.size(), 1u);
}

TEST(CameraAreas, AMaskTakesABoxWithHalfItsAreaUnderIt) {
    // A 200 x 100 frame; the mask is its left half (x up to 100), then an L whose notch is
    // free. The pixels a mask's edge runs through count as inside: shares are exact to one
    // column or row of the box.
    const cv::Size frame(200, 100);
    AreaRules half(CameraAreas{{{{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}}, {}, {}});
    // The box spans x 90..110 and the mask ends at x 100, so 10 of 20 columns are masked (0.5).
    // The 0.051 tolerance allows one column (1/20) of edge pixels.
    EXPECT_NEAR(half.MaskedShare({90, 10, 20, 10}, frame), 0.5, 0.051);
    // Exactly half counts as Masked, so the threshold is inclusive.
    EXPECT_EQ(half.Judge({90, 10, 20, 10}, frame).kind, AreaVerdict::Kind::Masked) << "half inside";
    // The box spans x 92..112, so 8 of 20 columns are masked (0.4).
    EXPECT_NEAR(half.MaskedShare({92, 10, 20, 10}, frame), 0.4, 0.051);
    EXPECT_EQ(half.Judge({92, 10, 20, 10}, frame).kind, AreaVerdict::Kind::Alarm) << "just under half";
    // The box spans x 190..210; its 10 in-frame columns all lie right of the mask.
    EXPECT_DOUBLE_EQ(half.MaskedShare({190, 10, 20, 10}, frame), 0.0) << "the part beyond the frame is not counted";
    // Of the in-frame columns 90..200, only 90..100 are under the mask.
    EXPECT_EQ(half.Judge({90, 10, 200, 10}, frame).kind, AreaVerdict::Kind::Alarm)
        << "the part beyond the frame is not counted";
    // The same polygon on a frame of another size (the rules redraw their image).
    EXPECT_EQ(half.Judge({180, 20, 40, 20}, {400, 200}).kind, AreaVerdict::Kind::Masked);
    // The box spans 184..224, so 16 of 40 columns are masked (0.4).
    EXPECT_EQ(half.Judge({184, 20, 40, 20}, {400, 200}).kind, AreaVerdict::Kind::Alarm);

    // In pixels the L covers x < 50 at full height, and x 50..100 only for y < 50.
    AreaRules l(CameraAreas{{{{0, 0}, {0.5, 0}, {0.5, 0.5}, {0.25, 0.5}, {0.25, 1}, {0, 1}}}, {}, {}});
    // The box spans x 60..90 and y 60..90, entirely within the free notch.
    EXPECT_EQ(l.Judge({60, 60, 30, 30}, frame).kind, AreaVerdict::Kind::Alarm) << "in the notch";
    // Only the box's quarter at x 50..60, y 50..60 lies in the notch, leaving 0.75 masked.
    EXPECT_NEAR(l.MaskedShare({40, 40, 20, 20}, frame), 0.75, 0.051);

    // Two masks that overlap count their common part once: 18 % of the box under one, 38 %
    // under the other, 38 % under both together.
    AreaRules two(
        CameraAreas{{{{0, 0}, {0.3, 0}, {0.3, 1}, {0, 1}}, {{0.2, 0}, {0.35, 0}, {0.35, 1}, {0.2, 1}}}, {}, {}});
    // The box spans x 52..102. The first mask covers 52..60 and the second 52..70, which contains
    // the first, so the union is 18 of 50 columns. Adding the two would give over half and turn
    // the verdict to Masked.
    EXPECT_NEAR(two.MaskedShare({52, 0, 50, 10}, frame), 0.38, 0.021);
    EXPECT_EQ(two.Judge({52, 0, 50, 10}, frame).kind, AreaVerdict::Kind::Alarm);
}

TEST(CameraAreas, ABoxTouchesAZoneWhenTheyShareAnyArea) {
    const cv::Size frame(200, 100);
    // A triangle with its right angle at the frame's lower right, and a U whose gap is free.
    const Zone triangle{"yard", {{0.5, 0.5}, {1, 0.5}, {1, 1}}};
    // The U fills the frame except its gap at x 60..140, y 30..100.
    const Zone u{"door", {{0, 0}, {1, 0}, {1, 1}, {0.7, 1}, {0.7, 0.3}, {0.3, 0.3}, {0.3, 1}, {0, 1}}};
    // Bit i of a verdict's `zones` stands for zone index i: the U is bit 0 and the triangle bit 1.
    // Only the triangle is required.
    AreaRules rules(CameraAreas{{}, {u, triangle}, {"yard"}});
    const struct {
        const char* name;
        cv::Rect box;
        AreaVerdict::Kind kind;
        // These are bit masks over zone indices, not counts.
        uint64_t zones;
    } cases[] = {
        {"over the triangle's corner", {95, 45, 10, 10}, AreaVerdict::Kind::Alarm, 0b10},
        {"meeting its corner at a point", {90, 40, 10, 10}, AreaVerdict::Kind::OutsideRequired, 0b00},
        {"on its edge", {120, 40, 20, 10}, AreaVerdict::Kind::OutsideRequired, 0b00},
        {"inside its bounds, beside it", {110, 80, 10, 10}, AreaVerdict::Kind::OutsideRequired, 0b00},
        {"in the U's gap", {70, 60, 30, 30}, AreaVerdict::Kind::OutsideRequired, 0b00},
        {"over the U's arm", {50, 50, 20, 20}, AreaVerdict::Kind::OutsideRequired, 0b01},
        {"in both", {130, 50, 20, 20}, AreaVerdict::Kind::Alarm, 0b11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every box lies in the U's gap or crosses its arms, which shows which bit each case sets.
        const AreaVerdict v = rules.Judge(c.box, frame);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.zones, c.zones);
    }
    // Index 1 is the triangle. In x 100..105 it lies between y 50 and 50 + (x - 100)/2, so its
    // area in the box is the integral of t/2 from 0 to 5, which is 6.25 square pixels.
    EXPECT_DOUBLE_EQ(rules.ZoneOverlap(1, {95, 45, 10, 10}, frame), 6.25) << "the triangle's part in the box";

    // A mask wins over a required zone: the box is masked, whatever it touches.
    AreaRules both(CameraAreas{{{{0.5, 0.5}, {1, 0.5}, {1, 1}, {0.5, 1}}}, {triangle}, {"yard"}});
    // The box spans x 150..170 and y 60..80. It lies inside the mask and also overlaps the
    // required triangle, yet the verdict is Masked.
    EXPECT_EQ(both.Judge({150, 60, 20, 20}, frame).kind, AreaVerdict::Kind::Masked);
}
