/*
 * Feeds the JSON text through nlohmann's event parser into Reader, whose mode decides where an
 * event goes. In Tree mode open objects and arrays sit on a frame stack, and a finished value goes
 * through scalar into its parent frame or, with the stack empty, becomes the document. Meeting the
 * object model.vocab or the array model.merges switches the mode, and their contents go to the
 * flat lists without frames of their own until the closing event switches back. A handler that
 * returns false stops the parse, with the reason left in fault.
 */
#include "nembra_embed/tokenizer_file.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace quillo::nembra_embed::tok {

namespace {

using json::Member;
using json::Value;

// nlohmann's SAX events into a value tree, except model.vocab and model.merges.
class Reader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Published files spend about 75 bytes of JSON per token and merge together.
    explicit Reader(std::size_t text_size) : size_hint_(text_size / 80) {}
    TokenizerFile out;
    std::string fault;

    bool null() override { return scalar(Value::null_value()); }
    bool boolean(bool b) override { return scalar(Value::boolean(b)); }
    bool number_integer(number_integer_t i) override {
        return scalar(i < 0 ? Value::signed_integer(i) : Value::unsigned_integer(static_cast<std::uint64_t>(i)));
    }
    bool number_unsigned(number_unsigned_t u) override {
        // This is the one value handler that accepts anything in Vocab mode; a negative,
        // fractional or quoted id goes to scalar and is refused there. The range check comes
        // before key_ is moved, because its message still needs the key.
        if (mode_ == Mode::Vocab) {
            if (u > std::numeric_limits<std::uint32_t>::max()) return refuse(fmt::format("the vocabulary id {} of `{}` is out of range", u, key_));
            out.vocab->emplace_back(std::move(key_), static_cast<std::uint32_t>(u));
            return true;
        }
        return scalar(Value::unsigned_integer(u));
    }
    bool number_float(number_float_t d, const string_t&) override { return scalar(Value::floating(d)); }
    bool string(string_t& s) override {
        if (mode_ == Mode::Merges) return merge_line(s);
        if (mode_ == Mode::MergePair) {
            // A third text in a pair is refused here; a pair that ends too early is caught by
            // end_array.
            if (pair_.size() == 2) return shape_fault();
            pair_.push_back(std::move(s));
            return true;
        }
        return scalar(Value::string(std::move(s)));
    }
    bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        if (mode_ != Mode::Tree) return shape_fault();
        if (at_model_key("vocab")) {
            mode_ = Mode::Vocab;
            out.vocab.emplace();
            out.vocab->reserve(size_hint_);
            return true;
        }
        stack_.push_back({true, {}, {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        if (mode_ == Mode::Vocab) {
            key_ = std::move(k);
            return true;
        }
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() override {
        // The vocabulary had no frame, so there is none to pop, and the open model object gets no
        // member for it.
        if (mode_ == Mode::Vocab) {
            mode_ = Mode::Tree;
            return true;
        }
        // The frame is popped before scalar runs, so that scalar finds the parent on top of the
        // stack.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return scalar(Value::object(std::move(f.members)));
    }
    bool start_array(std::size_t) override {
        if (mode_ == Mode::Merges) {
            mode_ = Mode::MergePair;
            pair_.clear();
            return true;
        }
        if (mode_ != Mode::Tree) return shape_fault();
        if (at_model_key("merges")) {
            mode_ = Mode::Merges;
            // Makes the list present even when the array turns out empty, which keeps `"merges":
            // []` distinct from a model without merges.
            out.merges.emplace();
            // A BPE vocabulary has about as many merges as tokens.
            out.merges->reserve(out.vocab ? out.vocab->size() : size_hint_);
            return true;
        }
        stack_.push_back({false, {}, {}, {}});
        return true;
    }
    bool end_array() override {
        if (mode_ == Mode::MergePair) {
            if (pair_.size() != 2) return shape_fault();
            out.merges->emplace_back(std::move(pair_[0]), std::move(pair_[1]));
            mode_ = Mode::Merges;
            return true;
        }
        if (mode_ == Mode::Merges) {
            mode_ = Mode::Tree;
            return true;
        }
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        return scalar(Value::array(std::move(f.items)));
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 9: ..." without its tag.
        std::string_view what = e.what();
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        fault = std::string(what);
        return false;
    }

private:
    enum class Mode { Tree, Vocab, Merges, MergePair };
    struct Frame {
        bool object;
        std::string key;
        std::vector<Member> members;
        std::vector<Value> items;
    };

    // Whether the value about to start is model.<name> of the root object.
    bool at_model_key(std::string_view name) const {
        // Exactly two frames must be open: the root, waiting at `model`, and the model object,
        // waiting at the name. A `vocab` deeper down or under another key stays in the tree.
        return stack_.size() == 2 && stack_[0].object && stack_[0].key == "model" && stack_[1].object &&
               stack_[1].key == name;
    }

    bool scalar(Value v) {
        if (mode_ == Mode::Vocab) return refuse(fmt::format("the vocabulary token `{}` must map to an id", key_));
        if (mode_ != Mode::Tree) return shape_fault();
        if (stack_.empty()) {
            out.document = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.object) {
            // The key can be moved out because key() sets a new one before the next member's value
            // arrives.
            f.members.push_back(Member{std::move(f.key), {}, std::move(v)});
        } else {
            f.items.push_back(std::move(v));
        }
        return true;
    }

    bool merge_line(std::string& line) {
        // Skipped #version lines count too, so the number is the entry's place in the array: after
        // one such line and three merges the next entry is merge 5.
        std::size_t n = out.merges->size() + skipped_ + 1;
        if (line.starts_with("#version")) {
            ++skipped_;
            return true;
        }
        auto space = line.find(' ');
        // `t h` becomes `t` and `h`, while `th` and `t h e` are refused.
        if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
            return refuse(fmt::format("merge {} is not two tokens separated by one space", n));
        out.merges->emplace_back(line.substr(0, space), line.substr(space + 1));
        return true;
    }

    bool shape_fault() {
        if (mode_ == Mode::Vocab) return refuse(fmt::format("the vocabulary token `{}` must map to an id", key_));
        return refuse(fmt::format("merge {} is neither \"a b\" nor [\"a\", \"b\"]", out.merges->size() + skipped_ + 1));
    }

    bool refuse(std::string text) {
        fault = std::move(text);
        return false;
    }

    std::vector<Frame> stack_;
    Mode mode_ = Mode::Tree;
    std::string key_;
    std::vector<std::string> pair_;
    std::size_t skipped_ = 0;
    std::size_t size_hint_ = 0;
};

}  // namespace

Result<TokenizerFile> read_tokenizer_file(std::string_view text) {
    Reader reader(text.size());
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (!ok) return fail(reader.fault.empty() ? std::string("the JSON text is incomplete") : reader.fault);
    // out is a member, so without the move both lists would be copied.
    return std::move(reader.out);
}

}  // namespace quillo::nembra_embed::tok
