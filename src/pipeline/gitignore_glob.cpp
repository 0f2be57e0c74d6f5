#include "pipeline/gitignore_glob.h"

#include <cctype>
#include <cstddef>

namespace mivora {
namespace {

// Besides a plain yes or no, a failed attempt can tell the stars that called
// it that no later split of the text can help, which keeps the backtracking
// polynomial.
enum class Outcome { Match, NoMatch, GiveUp, GiveUpToDoubleStar };

// The byte at i, or 0 past the end: neither globs nor paths hold a NUL.
unsigned char byte_at(std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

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

Outcome match_from(std::string_view glob, std::size_t p, std::string_view text, std::size_t t);

// The star run that starts at glob[p], against text from t.
Outcome match_star(std::string_view glob, std::size_t p, std::string_view text, std::size_t t) {
    const std::size_t run_start = p;
    while (byte_at(glob, p) == '*') ++p;
    bool crosses_slashes = false;
    if (p - run_start >= 2) {
        // "**" is special only as a whole component: "a/**/b", "**/b", "a/**".
        const bool after_slash = run_start == 0 || glob[run_start - 1] == '/';
        const unsigned char next = byte_at(glob, p);
        const bool before_slash =
            next == 0 || next == '/' || (next == '\\' && byte_at(glob, p + 1) == '/');
        if (after_slash && before_slash) {
            // "**/" may stand for no directory at all.
            if (next == '/' && match_from(glob, p + 1, text, t) == Outcome::Match)
                return Outcome::Match;
            crosses_slashes = true;
        }
    }
    if (p == glob.size()) {
        if (!crosses_slashes && text.find('/', t) != std::string_view::npos) return Outcome::NoMatch;
        return Outcome::Match;
    }
    if (!crosses_slashes && glob[p] == '/') {
        // One star before a slash reaches exactly the next slash of the text.
        const std::size_t slash = text.find('/', t);
        if (slash == std::string_view::npos) return Outcome::NoMatch;
        return match_from(glob, p, text, slash);
    }
    const unsigned char next = static_cast<unsigned char>(glob[p]);
    while (t < text.size()) {
        unsigned char c = byte_at(text, t);
        if (!is_glob_special(next)) {
            // Skip straight to the next place where the literal after the star occurs.
            while ((c = byte_at(text, t)) != 0 && (crosses_slashes || c != '/')) {
                if (c == next) break;
                ++t;
            }
            if (c != next) return Outcome::NoMatch;
        }
        const Outcome rest = match_from(glob, p, text, t);
        if (rest != Outcome::NoMatch) {
            if (!crosses_slashes || rest != Outcome::GiveUpToDoubleStar) return rest;
        } else if (!crosses_slashes && c == '/') {
            return Outcome::GiveUpToDoubleStar;
        }
        ++t;
    }
    return Outcome::GiveUp;
}

Outcome match_from(std::string_view glob, std::size_t p, std::string_view text, std::size_t t) {
    for (; p < glob.size(); ++p, ++t) {
        unsigned char g = static_cast<unsigned char>(glob[p]);
        const unsigned char c = byte_at(text, t);
        if (t >= text.size() && g != '*') return Outcome::GiveUp;
        switch (g) {
            case '*':
                return match_star(glob, p, text, t);
            case '?':
                if (c == '/') return Outcome::NoMatch;
                break;
            case '[': {
                const Outcome member = match_class(glob, p, c);
                if (member != Outcome::Match) return member;
                break;
            }
            case '\\':
                g = byte_at(glob, ++p);  // a dangling "\" compares as 0 and fails
                [[fallthrough]];
            default:
                if (c != g) return Outcome::NoMatch;
                break;
        }
    }
    return t < text.size() ? Outcome::NoMatch : Outcome::Match;
}

}  // namespace

bool glob_matches(std::string_view glob, std::string_view text) {
    return match_from(glob, 0, text, 0) == Outcome::Match;
}

}  // namespace mivora
