// The recording target's one JSON form: the reader's exact texts, the writer's keys, the rules a
// target passes before it is stored, the capture program's source option and the store.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "windows/capture_target.h"

namespace quillo::desktop::capture_picker {
namespace {

// Parses one JSON text and hands the value to the reader. A parse error travels back through the
// same Result, so a malformed case text shows up as a wrong message or a failed ASSERT_TRUE and
// not as a crash.
Result<RecordingCaptureTarget> read(const char* text) {
    // Command arguments carry no positions; repeated keys are kept for the reader to see.
    auto v = json::parse(text, json::ParseOptions{.positions = false});
    if (!v) return fail(v.error());
    return read_recording_capture_target(*v);
}

// Builds the array form of a window target: the tag followed by the first `values` entries of the
// table. Sixteen entries are a full window. The seventeenth exists only so that a list one too
// long can be written, and a larger `values` would read past the table.
std::string window_array(int values) {
    std::string s = R"(["window")";
    // The array form is positional: id, owner name, title, x, y, width and height come first, and
    // the nulls fill the optional fields after them. Reordering entries changes which field each
    // value lands in.
    const char* fields[] = {"7", "\"Terminal\"", "null", "1", "2", "300", "200", "null", "null",
                            "null", "null", "null", "null", "null", "null", "null", "null"};
    // The tag is already in the string, so each entry brings its own leading comma:
    // window_array(2) gives ["window",7,"Terminal"].
    for (int i = 0; i < values; ++i) s += std::string(",") + fields[i];
    return s + "]";
}

// Pins the whole message of each refusal. The tag is not counted in the reported lengths, so
// ["display"] has length 0. A list that is too short and one that is too long have different
// texts, as the windows with 15 and 17 values show. A repeated `kind` is refused even though both
// of its values are known variants.
TEST(RecordingCaptureTargetReader, RefusesWithTheReaderTexts) {
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
        {R"({"kind":"window","windowId":7,"ownerName":"x","x":0,"y":0,"width":1,"height":1})",
         "missing field `window_id`"},
        {R"({"kind":"display","display_index":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"display","display_index":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"kind":"display","display_index":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {window_array(15), "invalid length 15, expected struct variant RecordingCaptureTarget::Window with 16 elements"},
        {window_array(17), "invalid length 17, expected 16 elements in sequence"},
        {R"(["display"])", "invalid length 0, expected struct variant RecordingCaptureTarget::Display with 1 element"},
        {R"(["display",0,1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["region",1,2,3,4,5])", "invalid length 5, expected 4 elements in sequence"},
        {R"({"display_index":0})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"kind":"display","kind":"region","display_index":0})", "duplicate field `kind`"},
        {R"({"kind":"screen"})", "unknown variant `screen`, expected one of `display`, `region`, `window`"},
        {R"({"kind":"Display","display_index":0})", "unknown variant `Display`, expected one of `display`, `region`, `window`"},
        {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        {R"("display")", "invalid type: string \"display\", expected internally tagged enum RecordingCaptureTarget"},
        {R"({"kind":"region","x":"1","y":0,"width":30,"height":30})", "invalid type: string \"1\", expected f64"},
        {R"({"kind":"region","x":1,"y":0,"width":30})", "missing field `height`"},
        {R"({"kind":"window","window_id":7,"owner_name":"a","x":0,"y":0,"width":1,"height":1,"owner_pid":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"window","window_id":7,"owner_name":"a","x":0,"y":0,"width":1,"height":1,"selected_point":[1]})",
         "invalid length 1, expected struct CapturePoint with 2 elements"},
        {R"({"kind":"window","window_id":7,"owner_name":"a","x":0,"y":0,"width":1,"height":1,"frame_at_selection":{"x":0,"y":0,"width":1}})",
         "missing field `height`"},
    };
    for (const auto& c : cases) {
        auto r = read(c.input.c_str());
        // Stops at the first input that is wrongly accepted, because the next line reads an error
        // that exists only on failure.
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().message, c.error) << c.input;
    }
}

// Reads each accepted form and compares the written text exactly, so key order and number format
// count as well as values. The full window case gives its keys shuffled, with the point as an
// array; they come back in fixed order, with the point as an object. Optional window fields that
// are null or absent are left out, except the title, which is written as null.
TEST(RecordingCaptureTargetReader, ReadsEveryFormAndWritesTheKeysInOrder) {
    struct Case {
        std::string input;
        std::string written;
    } cases[] = {
        // Integer coordinates are floats; keys that belong to no field are ignored.
        {R"({"extra":1,"height":24,"kind":"region","x":-1200,"y":0,"width":24.5})",
         R"({"kind":"region","x":-1200.0,"y":0.0,"width":24.5,"height":24.0})"},
        {R"(["display",2])", R"({"kind":"display","display_index":2})"},
        // No title key: stored without one, written back as null; nothing after "height".
        {R"({"kind":"window","window_id":9,"owner_name":"Files","x":1,"y":2,"width":300,"height":200})",
         R"({"kind":"window","window_id":9,"owner_name":"Files","title":null,"x":1.0,"y":2.0,"width":300.0,"height":200.0})"},
        {window_array(16),
         R"({"kind":"window","window_id":7,"owner_name":"Terminal","title":null,"x":1.0,"y":2.0,"width":300.0,"height":200.0})"},
        {R"({"kind":"window","window_id":9,"owner_name":"F","title":"T","x":0,"y":0,"width":50,"height":50,
             "timestamp":"t2","source":"s2","selected_point":[3,4],"owner_process_id":-5,"owner_pid":5,
             "owner_bundle_id":"org.files","frame_at_selection":{"height":50,"width":50,"y":0,"x":0},
             "candidate_timestamp":"t","candidate_source":"s"})",
         R"({"kind":"window","window_id":9,"owner_name":"F","title":"T","x":0.0,"y":0.0,"width":50.0,"height":50.0,)"
         R"("candidate_source":"s","candidate_timestamp":"t","frame_at_selection":{"x":0.0,"y":0.0,"width":50.0,"height":50.0},)"
         R"("owner_bundle_id":"org.files","owner_pid":5,"owner_process_id":-5,"selected_point":{"x":3.0,"y":4.0},)"
         R"("source":"s2","timestamp":"t2"})"},
    };
    for (const auto& c : cases) {
        auto r = read(c.input.c_str());
        ASSERT_TRUE(r) << c.input << ": " << r.error().message;
        // Array and object inputs end in the same object form, so the window built from sixteen
        // positional values is written with named keys.
        EXPECT_EQ(recording_capture_target_json(*r).dump(), c.written) << c.input;
    }
    // A value that is not finite is written as null.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The target is built directly because JSON has no number text for NaN, so no input string
    // could bring the writer to this case.
    EXPECT_EQ(recording_capture_target_json(RegionTarget{nan, 0, 30, 30}).dump(),
              R"({"kind":"region","x":null,"y":0.0,"width":30.0,"height":30.0})");
}

// Checks the rules at their edges. A region side of exactly 24 passes, while 23.9 or 23.99 on
// either side is refused; negative positions are fine. The infinite x comes with a valid size, so
// only the coordinate rule can refuse it. A window needs a nonzero id, and a very large display
// index passes, so the index is not compared with the displays present.
TEST(RecordingCaptureTargetRules, RefuseBeforeAnythingIsStored) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        RecordingCaptureTarget target;
        std::string error;  // empty: accepted
    } cases[] = {
        {RegionTarget{0, 0, 24, 24}, ""},
        {RegionTarget{-1200, -40, 400, 300}, ""},
        {RegionTarget{0, 0, 23.9, 400}, "Capture region is too small."},
        {RegionTarget{0, 0, 400, 23.99}, "Capture region is too small."},
        {RegionTarget{inf, 0, 400, 400}, "Capture region contains invalid coordinates."},
        {WindowTarget{.window_id = 0}, "Capture window id was invalid."},
        {WindowTarget{.window_id = 1}, ""},
        {DisplayTarget{4000000000u}, ""},
    };
    for (const auto& c : cases) {
        auto s = validate_capture_target(c.target);
        // Success is mapped to the empty string, so one comparison covers accepted and refused
        // targets alike. The target's JSON is printed to identify the failing case.
        EXPECT_EQ(s ? std::string() : s.error().message, c.error) << recording_capture_target_json(c.target).dump();
    }
}

// Follows a target through both steps: placement_target turns it into the window_management type,
// which then becomes one flag and its value. Region numbers are rounded to three decimals and lose
// trailing zeros: -20.0004 becomes -20, 1.9996 becomes 2 and 2.9974 becomes 2.997. A window is
// passed by its id in decimal, 27262983 here, and its bounds play no part.
TEST(RecordingCaptureTargetOption, IsTheOneSourceArgumentOfTheCaptureProgram) {
    using P = window_management::RecordingCaptureTarget;
    struct Case {
        RecordingCaptureTarget target;
        std::pair<std::string, std::string> option;
    } cases[] = {
        {DisplayTarget{0}, {"--display", "0"}},
        {DisplayTarget{3}, {"--display", "3"}},
        {RegionTarget{10, -20.0004, 300.5, 200.25}, {"--region", "10,-20,300.5,200.25"}},
        {RegionTarget{0.1234, 1.9996, 2.9974, 40.1}, {"--region", "0.123,2,2.997,40.1"}},
        {WindowTarget{.window_id = 0x1a00007, .owner_name = "x", .x = 5, .y = 5, .width = 50, .height = 50},
         {"--window-id", std::to_string(0x1a00007)}},
    };
    for (const auto& c : cases) {
        // Two types named RecordingCaptureTarget meet here, one from each namespace; the alias P
        // marks the converted one that the option function takes.
        const P placed = placement_target(c.target);
        EXPECT_EQ(window_management::capture_program_source_option(placed), c.option);
    }
}

// Covers the store from its default through an update to a broken lock. The free functions work
// with the picker's own target type, while the store's member returns the converted form with a
// kind and bounds.
TEST(RecordingCaptureTargetStore, StartsAtTheFirstDisplayAndABrokenLockRefusesBoth) {
    RecordingCaptureTargetStore store;
    EXPECT_EQ(*selected_capture_target(store), RecordingCaptureTarget(DisplayTarget{0}));
    ASSERT_TRUE(update_selected_capture_target(store, RegionTarget{1, 2, 30, 40}));
    // Reads the updated value through the other accessor, which shows that both read the same
    // stored target and that the conversion keeps the region's numbers in x, y, width, height
    // order.
    auto placed = store.selected_capture_target();
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->kind, window_management::RecordingCaptureTarget::Kind::region);
    EXPECT_EQ(placed->bounds, (window_management::RectF{1, 2, 30, 40}));
    // Poisoning comes last because from here on reads and updates alike return the error; a check
    // of a stored value placed after this line would fail.
    store.guarded_for_test().poison_for_test();
    EXPECT_EQ(selected_capture_target(store).error().message, "Recording capture target state is unavailable.");
    EXPECT_EQ(update_selected_capture_target(store, DisplayTarget{1}).error().message,
              "Recording capture target state is unavailable.");
    // The converting accessor reports the same text as the free functions, so callers see one
    // message whichever way they reach the store.
    EXPECT_EQ(store.selected_capture_target().error().message, "Recording capture target state is unavailable.");
}

}  // namespace
}  // namespace quillo::desktop::capture_picker
