#include "zub_app/answer_script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zub_app {

namespace {

// The largest generated body: the size of the largest file the app serves.
constexpr size_t kMaxGeneratedBody = 64u << 20;

using Words = std::vector<std::string>;

// A '#' cuts the line even inside a word: `name a#b` gives `name` and `a`.
Words split_words(const std::string& line) {
    std::string text = line.substr(0, line.find('#'));
    std::istringstream in(text);
    Words words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

bool parse_integer(const std::string& text, long long lo, long long hi, long long* out) {
    // Twenty characters hold the longest value, -9223372036854775808.
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(text.c_str(), &end, 10);
    // errno catches overflow, where strtoll returns a clamped value; *end catches trailing text
    // such as `12x` and a lone `-`.
    if (errno != 0 || *end != '\0' || value < lo || value > hi) return false;
    *out = value;
    return true;
}

// The words of one line, taken from the front; every failure leaves a reason.
class LineReader {
public:
    explicit LineReader(Words words) : words_(std::move(words)) {}

    bool done() const { return at_ >= words_.size(); }
    bool next_is(const char* word) const { return !done() && words_[at_] == word; }
    // Gives an empty word at the end instead of failing, so `after 2` with nothing behind it is
    // refused later as an unknown answer.
    std::string take() { return done() ? std::string() : words_[at_++]; }

    bool word(const char* what, std::string* out) {
        if (done()) return fail(std::string("missing ") + what);
        *out = take();
        return true;
    }
    bool status(int32_t* out) {
        long long value = 0;
        std::string text;
        if (!word("status number", &text)) return false;
        if (!parse_integer(text, INT32_MIN, INT32_MAX, &value))
            return fail("bad status number " + text);
        *out = static_cast<int32_t>(value);
        return true;
    }
    bool unsigned_number(const char* what, long long hi, long long* out) {
        std::string text;
        if (!word(what, &text)) return false;
        if (!parse_integer(text, 0, hi, out)) return fail(std::string("bad ") + what + " " + text);
        return true;
    }
    bool seconds(double* out) {
        std::string text;
        if (!word("seconds", &text)) return false;
        char* end = nullptr;
        double value = strtod(text.c_str(), &end);
        // The two range tests let a NaN through, hence isfinite.
        if (*end != '\0' || !std::isfinite(value) || value < 0 || value > 1e6)
            return fail("bad seconds " + text);
        *out = value;
        return true;
    }
    bool fail(const std::string& why) {
        why_ = why;
        return false;
    }
    const std::string& why() const { return why_; }

private:
    Words words_;
    size_t at_ = 0;
    std::string why_;
};

bool parse_option(LineReader& in, ScriptStep* step) {
    Answer& a = step->answer;
    bool body = a.kind == Answer::Kind::Body;
    std::string option = in.take();
    long long value = 0;
    if (option == "status" && body) return in.status(&a.status);
    if (option == "size" && body) {
        step->sized_body = true;
        if (!in.unsigned_number("size", kMaxGeneratedBody, &value)) return false;
        step->body_size = static_cast<size_t>(value);
        return true;
    }
    if (option == "tid") {
        a.has_tid = true;
        if (!in.unsigned_number("transaction id", UINT32_MAX, &value)) return false;
        a.tid = static_cast<uint32_t>(value);
        return true;
    }
    if (option == "name") {
        a.has_name = true;
        return in.word("name", &a.name);
    }
    if (option == "status-first" && body) {
        a.status_first = true;
        return true;
    }
    if (option == "partial" && body) {
        a.partial = true;
        return true;
    }
    if (option == "cut") {
        std::string where;
        if (!in.word("record or body", &where)) return false;
        if (where == "record") a.cut = Answer::Cut::MidRecord;
        if (where == "body" && body) a.cut = Answer::Cut::MidBody;
        return a.cut != Answer::Cut::None || in.fail("cannot cut " + where + " here");
    }
    if (option == "stall") {
        std::string where;
        if (!in.word("body", &where)) return false;
        if (where == "body" && body) a.cut = Answer::Cut::StallMidBody;
        return a.cut != Answer::Cut::None || in.fail("cannot stall " + where + " here");
    }
    return in.fail("unknown option " + option);
}

bool parse_action(LineReader& in, ScriptStep* step) {
    static const std::map<std::string, Answer::Kind> kActions = {
        {"progress", Answer::Kind::Progress}, {"status", Answer::Kind::Status},
        {"body", Answer::Kind::Body},         {"disable", Answer::Kind::Disable},
        {"close", Answer::Kind::Close},
    };
    if (in.next_is("after")) {
        in.take();
        if (!in.seconds(&step->after)) return false;
    }
    std::string action = in.take();
    if (action == "restart") {
        if (!in.seconds(&step->restart)) return false;
        return in.done() || in.fail("restart takes no options");
    }
    if (action == "remove-dropbox") {
        if (!in.seconds(&step->remove_dropbox)) return false;
        return in.done() || in.fail("remove-dropbox takes no options");
    }
    auto it = kActions.find(action);
    if (it == kActions.end()) return in.fail("unknown answer " + action);
    step->answer.kind = it->second;
    if (action == "progress" || action == "status") {
        if (!in.status(&step->answer.status)) return false;
    }
    bool plain = action == "disable" || action == "close";
    while (!in.done()) {
        if (plain) return in.fail(action + " takes no options");
        if (!parse_option(in, step)) return false;
    }
    return true;
}

// Looks at the steps from loop_from on; a delay before the loop does not count, nor does `after
// 0`.
bool loop_has_delay(const KeyScript& script) {
    for (size_t i = script.loop_from; i < script.steps.size(); i++) {
        if (script.steps[i].after > 0) return true;
    }
    return false;
}

// The parser's state between lines: the block being filled.
struct ScriptBlock {
    // Both pointers lead into the script's own maps. At most one is set, and both are null before
    // the first block.
    KeyScript* key = nullptr;
    int32_t* upload = nullptr;
    std::string name;
};

// `cancel none` clears cancel_confirmed, while a number becomes the cancel status. Any further
// word fails.
bool parse_cancel(LineReader& in, KeyScript* key) {
    if (in.next_is("none")) {
        in.take();
        key->cancel_confirmed = false;
    } else if (!in.status(&key->cancel_status)) {
        return false;
    }
    return in.done() || in.fail("cancel takes one status or none");
}

bool parse_key_line(LineReader& in, KeyScript* key) {
    if (in.next_is("loop")) {
        in.take();
        if (key->loop_from != SIZE_MAX) return in.fail("a second loop");
        // The loop starts at the step that comes next: after two steps loop_from is 2. SIZE_MAX
        // means that no loop was given.
        key->loop_from = key->steps.size();
        return in.done() || in.fail("loop takes nothing");
    }
    if (in.next_is("cancel")) {
        in.take();
        return parse_cancel(in, key);
    }
    ScriptStep step;
    if (!parse_action(in, &step)) return false;
    key->steps.push_back(step);
    return true;
}

// Checks a loop once its block is complete, since the steps follow the `loop` line. It runs at the
// next key or upload line and at the end of the text. `in` just carries the reason, so a failure
// is reported with the line number of the next block's header.
bool finish_block(const ScriptBlock& block, LineReader& in) {
    if (block.key == nullptr || block.key->loop_from == SIZE_MAX) return true;
    if (block.key->loop_from == block.key->steps.size())
        return in.fail("the loop of key " + block.name + " has no steps");
    if (!loop_has_delay(*block.key))
        return in.fail("the loop of key " + block.name + " needs a step with a delay");
    return true;
}

}  // namespace

// Old contents go first, and a failed parse leaves the blocks read so far in place, so the lookups
// are meaningful after a true result.
bool AnswerScript::parse(const std::string& text, const std::string& name, std::string* why) {
    keys_.clear();
    uploads_.clear();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    ScriptBlock block;
    LineReader last({});
    auto failed = [&](const LineReader& in) {
        *why = name + ":" + std::to_string(number) + ": " + in.why();
        return false;
    };
    while (std::getline(lines, line)) {
        number++;
        LineReader in(split_words(line));
        // Blank and comment lines are skipped but counted, so reported numbers match the text.
        if (in.done()) continue;
        bool ok = true;
        if (in.next_is("key") || in.next_is("upload")) {
            bool is_key = in.take() == "key";
            // The old block must be checked before the reset below drops its pointer.
            if (!finish_block(block, in)) return failed(in);
            block = ScriptBlock();
            ok = in.word("name", &block.name) && (in.done() || in.fail("one name, no spaces"));
            // Tested before operator[] below, which creates the entry.
            if (ok && (is_key ? keys_.count(block.name) : uploads_.count(block.name)))
                ok = in.fail(block.name + " given twice");
            if (ok && is_key) block.key = &keys_[block.name];
            // An upload without a status line answers 202.
            if (ok && !is_key) block.upload = &(uploads_[block.name] = 202);
        } else if (block.key != nullptr) {
            ok = parse_key_line(in, block.key);
        } else if (block.upload != nullptr) {
            ok = (in.take() == "status" || in.fail("an upload takes: status N")) &&
                 in.status(block.upload) && (in.done() || in.fail("one status"));
        } else {
            ok = in.fail("an answer before any key or upload line");
        }
        if (!ok) return failed(in);
    }
    if (finish_block(block, last)) return true;
    *why = name + ": at the end: " + last.why();
    return false;
}

bool AnswerScript::load(const std::string& path, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read the script " + path;
        return false;
    }
    std::stringstream text;
    // An empty file adds nothing to text and parses as a script without blocks, which succeeds.
    text << in.rdbuf();
    return parse(text.str(), path, why);
}

// The pointer leads into keys_ and is good until the next parse(), which clears the map.
const KeyScript* AnswerScript::find(const std::string& key) const {
    auto it = keys_.find(key);
    return it == keys_.end() ? nullptr : &it->second;
}

bool AnswerScript::upload_status(const std::string& name, int32_t* status) const {
    auto it = uploads_.find(name);
    if (it == uploads_.end()) return false;
    *status = it->second;
    return true;
}

// Repeats the 38-byte pattern without its closing zero and cuts the last copy: 100 bytes are 38 +
// 38 + 24. The same size gives the same bytes each time.
std::string generated_body(size_t size) {
    static const char kPattern[] = "zub_app_sim generated body 0123456789\n";
    std::string body;
    body.reserve(size);
    while (body.size() < size)
        body.append(kPattern, std::min(size - body.size(), sizeof kPattern - 1));
    return body;
}

}  // namespace zub_app
