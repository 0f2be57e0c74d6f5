// The glob matcher of ignore-file patterns.
#include "walk/gitignore_glob.h"

#include <cctype>
#include <cstddef>

namespace mivora {
namespace {

// The answer of one class; GiveUp marks a class that can match nothing at
// all (unclosed, or an unknown "[:name:]"), so the whole glob fails.
enum class Outcome { Match, NoMatch, GiveUp };

// The byte at i, or 0 past the end: neither globs nor paths hold a NUL.
unsigned char byte_at(std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// A POSIX class name such as "alpha" tested against c; nothing for an unknown name.
enum class NamedClass { Yes, No, Unknown };
NamedClass in_named_class(std::string_view name, unsigned char c) {
    auto answer = [](bool b) { return b ? NamedClass::Yes : NamedClass::No; };
    if (name == "alnum") return answer(std::isalnum(c));
    if (name == "alpha") return answer(std::isalpha(c));
    if (name == "blank") return answer(c == ' ' || c == '\t');
    if (name == "cntrl") return answer(std::iscntrl(c));
    if (name == "digit") return answer(std::isdigit(c));
    if (name == "graph") return answer(std::isgraph(c));
    if (name == "lower") return answer(std::islower(c));
    if (name == "print") return answer(std::isprint(c));
    if (name == "punct") return answer(std::ispunct(c));
    if (name == "space") return answer(std::isspace(c));
    if (name == "upper") return answer(std::isupper(c));
    if (name == "xdigit") return answer(std::isxdigit(c));
    return NamedClass::Unknown;
}

// Matches one text byte c against the class that opens at glob[p] ("[").
// On return p is at the closing "]".
Outcome match_class(std::string_view glob, std::size_t& p, unsigned char c) {
    unsigned char g = byte_at(glob, ++p);
    if (g == '^') g = '!';
    const bool negated = g == '!';
    if (negated) g = byte_at(glob, ++p);
    unsigned char previous = 0;
    bool matched = false;
    // The first member is taken before looking for "]", so "[]a]" holds "]".
    do {
        if (g == 0) return Outcome::GiveUp;
        if (g == '\\') {
            g = byte_at(glob, ++p);
            if (g == 0) return Outcome::GiveUp;
            if (c == g) matched = true;
        } else if (g == '-' && previous != 0 && byte_at(glob, p + 1) != 0 &&
                   byte_at(glob, p + 1) != ']') {
            g = byte_at(glob, ++p);
            if (g == '\\') {
                g = byte_at(glob, ++p);
                if (g == 0) return Outcome::GiveUp;
            }
            if (c >= previous && c <= g) matched = true;
            g = 0;  // a range cannot be the start of another range
        } else if (g == '[' && byte_at(glob, p + 1) == ':') {
            const std::size_t name_start = p + 2;
            std::size_t close = name_start;
            while (byte_at(glob, close) != 0 && byte_at(glob, close) != ']') ++close;
            if (byte_at(glob, close) == 0) return Outcome::GiveUp;
            if (close == name_start || glob[close - 1] != ':') {
                // Not "[:name:]" after all: the "[" is an ordinary member.
                if (c == '[') matched = true;
            } else {
                p = close;
                switch (in_named_class(glob.substr(name_start, close - 1 - name_start), c)) {
                    case NamedClass::Yes: matched = true; break;
                    case NamedClass::No: break;
                    case NamedClass::Unknown: return Outcome::GiveUp;
                }
                g = 0;
            }
        } else if (c == g) {
            matched = true;
        }
        previous = g;
        g = byte_at(glob, ++p);
    } while (g != ']');
    return (matched == negated || c == '/') ? Outcome::NoMatch : Outcome::Match;
}

// One glob character (not a star) against the text byte c; p moves to the
// last glob byte it used.
Outcome match_one(std::string_view glob, std::size_t& p, unsigned char c) {
    const unsigned char g = static_cast<unsigned char>(glob[p]);
    switch (g) {
        case '?': return c == '/' ? Outcome::NoMatch : Outcome::Match;
        case '[': return match_class(glob, p, c);
        case '\\': return c == byte_at(glob, ++p) ? Outcome::Match : Outcome::NoMatch;  // a dangling "\" fails
        default: return c == g ? Outcome::Match : Outcome::NoMatch;
    }
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

}  // namespace

// Greedy matching that, on a mismatch, goes back only to the last star: a
// later star can absorb whatever an earlier one could, so earlier choices
// never need revisiting, and the time stays within glob length times text
// length. "*" stops at "/"; when the last "*" cannot grow past a "/", the
// last "**" component takes the next directory instead.
bool glob_matches(std::string_view glob, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star_p = kNone;  // glob position after the last "*", and
    std::size_t star_t = 0;      // the text position where it stops so far
    std::size_t deep_p = kNone;  // the same for the last "**" component
    std::size_t deep_t = 0;
    bool deep_takes_directories = false;  // "**/": whole directories, or none
    for (;;) {
        if (p < glob.size()) {
            if (glob[p] == '*') {
                const std::size_t run_start = p;
                while (byte_at(glob, p) == '*') ++p;
                // "**" is special only as a whole component: "a/**/b", "**/b", "a/**".
                const bool after_slash = run_start == 0 || glob[run_start - 1] == '/';
                const unsigned char next = byte_at(glob, p);
                const bool before_slash =
                    p == glob.size() || next == '/' || (next == '\\' && byte_at(glob, p + 1) == '/');
                if (p - run_start >= 2 && after_slash && before_slash) {
                    deep_takes_directories = next == '/';
                    deep_p = deep_takes_directories ? p + 1 : p;
                    deep_t = t;
                    star_p = kNone;
                    p = deep_p;
                } else {
                    star_p = p;
                    star_t = t;
                }
                continue;
            }
            if (t < text.size()) {
                const Outcome one = match_one(glob, p, static_cast<unsigned char>(text[t]));
                if (one == Outcome::GiveUp) return false;
                if (one == Outcome::Match) {
                    ++p;
                    ++t;
                    continue;
                }
            }
        } else if (t == text.size()) {
            return true;
        }
        // A mismatch: the last "*" takes one more byte of its directory ...
        if (star_p != kNone && star_t < text.size() && text[star_t] != '/') {
            p = star_p;
            t = ++star_t;
            continue;
        }
        // ... or else the last "**" takes more: the next directory for "**/",
        // the next byte for a "**" at the end or before an escaped slash.
        if (deep_p == kNone) return false;
        if (deep_takes_directories) {
            const std::size_t slash = text.find('/', deep_t);
            if (slash == std::string_view::npos) return false;
            deep_t = slash + 1;
        } else {
            if (deep_t >= text.size()) return false;
            ++deep_t;
        }
        p = deep_p;
        t = deep_t;
        star_p = kNone;
    }
}

}  // namespace mivora
