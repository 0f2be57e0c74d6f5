// Symbol registry and the four resolution strategies.
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "resolve/registry.h"

using namespace mivora;

namespace {

// Registers every name under LanguageFamily::Python, in list order and with repeats kept, which
// matches the family that the lookups and resolve calls below use.
SymbolRegistry registry_of(const std::vector<std::string>& qualified_names) {
    SymbolRegistry registry;
    for (const auto& qn : qualified_names) registry.add(qn, LanguageFamily::Python);
    return registry;
}

// One resolve call and what it should give. When target is empty, the strategy and confidence
// fields are not looked at.
struct Case {
    const char* what;
    std::vector<std::string> registered;
    std::string callee;
    std::string rel_path;
    std::string caller;
    std::vector<ImportRecord> imports;
    std::optional<std::string> target;  // nothing: unresolved
    std::string strategy;
    double confidence;
};

}  // namespace

// Worked example: for "shop::app/models.py::User", the last dot leaves "py::User", and the last
// double colon then leaves "User". A name that ends in either separator gives the empty string.
TEST(short_name_takes_text_after_last_dot_then_last_double_colon) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"shop::app/models.py::User", "User"},
        {"shop::app/models.py::User.save", "save"},
        {"shop::web/app.js::start", "start"},
        {"shop::app/models.py::User.save.validate", "validate"},
        {"plain", "plain"},
        {"a::b::c", "c"},
        {"", ""},
        {"trailing.", ""},
        {"x::", ""},
    };
    for (const auto& [qn, expected] : cases) CHECK_EQ(std::string(short_name(qn)), expected);
}

TEST(registry_keeps_registration_order_and_duplicates) {
    // The short name of "p::b.py::C.f" is f, so it joins the list with the two plain f entries in
    // registration order, and the repeated "p::a.py::f" appears twice.
    const auto registry = registry_of({"p::a.py::f", "p::b.py::C.f", "p::a.py::g", "p::a.py::f"});
    const auto* f = registry.candidates("f", LanguageFamily::Python);
    CHECK(f != nullptr);
    if (f) CHECK_EQ(*f, (std::vector<std::string>{"p::a.py::f", "p::b.py::C.f", "p::a.py::f"}));
    // A short name with no entry yields a null pointer, not an empty list. "C" only qualifies C.f
    // and gets no entry of its own.
    CHECK(registry.candidates("h", LanguageFamily::Python) == nullptr);
    CHECK(registry.candidates("C", LanguageFamily::Python) == nullptr);
}

TEST(resolution_strategies_and_tie_rules) {
    // Expected confidence per strategy: import_map 0.95, same_module 0.9, unique_name 0.75,
    // suffix_match 0.55. An import counts when its module text occurs in a candidate's name, so
    // "app.models" never hits "app/models.py", and an empty module takes the first candidate. An
    // "a as b" entry equals neither a nor b. same_module uses the caller's path as a bare prefix,
    // so "src/app.js" claims "src/app.jsx". Otherwise the candidate sharing the longest lead with
    // the caller wins, and the later registration breaks ties.
    const std::vector<Case> cases = {
        {"same module beats other candidates", {"p::a.py::Store.save", "p::b.py::Cart.save"}, "save",
         "b.py", "p::b.py::Cart.checkout", {}, "p::b.py::Cart.save", "same_module", 0.9},
        {"only candidate in another file", {"p::ui/view.py::render"}, "render", "app.py", "p::app.py::main",
         {}, "p::ui/view.py::render", "unique_name", 0.75},
        {"no candidate", {"p::a.py::f"}, "print", "a.py", "p::a.py::f", {}, std::nullopt, "", 0},
        {"import module occurs in candidate", {"p::lib/a.py::slugify", "p::utils.py::slugify"}, "slugify",
         "app/main.py", "p::app/main.py::main", {{"utils", {"slugify"}}}, "p::utils.py::slugify",
         "import_map", 0.95},
        {"dotted module text never matches a path", {"p::app/models.py::User", "p::other.py::User"}, "User",
         "app/main.py", "p::app/main.py::main", {{"app.models", {"User"}}}, "p::app/models.py::User",
         "suffix_match", 0.55},
        {"aliased name is the whole text", {"p::x.py::a", "p::y.py::a"}, "a", "z.py", "p::z.py::m",
         {{"x", {"a as b"}}}, "p::y.py::a", "suffix_match", 0.55},
        {"aliased name does not match the alias either", {"p::x.py::b"}, "b", "z.py", "p::z.py::m",
         {{"x", {"a as b"}}}, "p::x.py::b", "unique_name", 0.75},
        {"empty module accepts the first candidate", {"p::m/a.py::v", "p::m/b.py::v"}, "v", "c.py",
         "p::c.py::f", {{"", {"v"}}}, "p::m/a.py::v", "import_map", 0.95},
        {"import naming callee but no candidate holds module falls through",
         {"p::a.py::f", "p::b.py::f"}, "f", "b.py", "p::b.py::g", {{"zzz", {"f"}}}, "p::b.py::f",
         "same_module", 0.9},
        {"later import is tried after a non-matching one", {"p::a.py::f", "p::b.py::f"}, "f", "c.py",
         "p::c.py::g", {{"zzz", {"f"}}, {"b", {"x", "f"}}}, "p::b.py::f", "import_map", 0.95},
        {"import of another name is ignored", {"p::a.py::f", "p::b.py::f"}, "f", "c.py", "p::c.py::g",
         {{"a", {"h"}}}, "p::b.py::f", "suffix_match", 0.55},
        {"import_map beats same_module", {"p::c.py::f", "p::lib.py::f"}, "f", "c.py", "p::c.py::g",
         {{"lib", {"f"}}}, "p::lib.py::f", "import_map", 0.95},
        {"same_module prefix has no separator after the path", {"p::lib.js::start", "p::src/app.jsx::start"},
         "start", "src/app.js", "p::src/app.js::main", {}, "p::src/app.jsx::start", "same_module", 0.9},
        {"same_module takes the first in list order", {"p::a.py::X.f", "p::a.py::f"}, "f", "a.py",
         "p::a.py::g", {}, "p::a.py::X.f", "same_module", 0.9},
        {"same_module needs the project prefix", {"q::a.py::f", "p::b.py::f"}, "f", "a.py", "p::a.py::g",
         {}, "p::b.py::f", "suffix_match", 0.55},
        {"longest common lead wins", {"p::x/a.py::f", "p::y/b.py::f"}, "f", "y/c.py", "p::y/c.py::main",
         {}, "p::y/b.py::f", "suffix_match", 0.55},
        {"longest common lead wins regardless of order", {"p::y/b.py::f", "p::x/a.py::f"}, "f", "y/c.py",
         "p::y/c.py::main", {}, "p::y/b.py::f", "suffix_match", 0.55},
        {"equal scores: later registration wins", {"p::x/a.py::f", "p::x/b.py::f", "p::y/a.py::f"}, "f",
         "x/c.py", "p::x/c.py::main", {}, "p::x/b.py::f", "suffix_match", 0.55},
        {"same name registered twice is not unique", {"p::a.py::f", "p::a.py::f"}, "f", "b.py",
         "p::b.py::g", {}, "p::a.py::f", "suffix_match", 0.55},
        // é and è share their lead byte but are different characters: both
        // candidates agree with the caller on three characters, the later wins.
        {"shared lead byte is not a common character", {"p::\xc3\xa9.py::f", "p::x.py::f"}, "f",
         "\xc3\xa8.py", "p::\xc3\xa8.py::main", {}, "p::x.py::f", "suffix_match", 0.55},
    };
    // Each case gets a fresh registry. The project "p" matches the "p::" prefix of the registered
    // names, which same_module needs; a "q::" candidate only reaches suffix_match.
    for (const Case& c : cases) {
        const auto registry = registry_of(c.registered);
        const auto result = resolve(c.callee, LanguageFamily::Python, c.rel_path, c.caller, "p", c.imports, registry);
        // The case expects the name to stay unresolved, so any result at all is reported along
        // with the target it found.
        if (!c.target) {
            if (result) check::fail(__FILE__, __LINE__, std::string(c.what) + ": resolved to " + std::string(result->target));
            continue;
        }
        if (!result) {
            check::fail(__FILE__, __LINE__, std::string(c.what) + ": unresolved");
            continue;
        }
        // Confidence is compared with exact double equality, so a value off by rounding fails the
        // case just as a wrong target does.
        if (result->target != *c.target || result->strategy != c.strategy || result->confidence != c.confidence)
            check::fail(__FILE__, __LINE__,
                        std::string(c.what) + ": got " + std::string(result->target) + " " + std::string(result->strategy));
    }
}

TEST(resolve_does_not_change_the_registry) {
    // Two identical calls must both resolve, and afterwards f still has exactly one candidate, so
    // resolving adds nothing to the registry.
    const auto registry = registry_of({"p::a.py::f"});
    const std::vector<ImportRecord> imports = {{"a", {"f"}}};
    CHECK(resolve("f", LanguageFamily::Python, "b.py", "p::b.py::g", "p", imports, registry).has_value());
    CHECK(resolve("f", LanguageFamily::Python, "b.py", "p::b.py::g", "p", imports, registry).has_value());
    CHECK_EQ(registry.candidates("f", LanguageFamily::Python)->size(), std::size_t{1});
}

CHECK_MAIN
