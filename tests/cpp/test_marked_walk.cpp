// The marked walk against a plain tree cursor: the same nodes in the same
// order, with the same parents, for every grammar, whatever is marked and
// wherever the caller declines to descend.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "check.h"
#include "extract/language.h"
#include "extract/marked_walk.h"
#include "extract/syntax_tree.h"

using namespace mivora;

namespace {

// One yielded marked node: its own flags, the flags of its direct parent in the tree (zero when
// that parent is unmarked or when there is none), and how many marked ancestors are open around
// it.
struct Visited {
    TSNode node;
    std::uint16_t flags;
    std::uint16_t parent_flags;
    std::uint32_t open_marked;
};

// Two records match only if they name the same node, with the same symbol, byte range and start
// point, and with equal flags, parent flags and open-marked count.
bool same(const Visited& a, const Visited& b) {
    return ts_node_eq(a.node, b.node) && ts_node_symbol(a.node) == ts_node_symbol(b.node) &&
           ts_node_start_byte(a.node) == ts_node_start_byte(b.node) &&
           ts_node_end_byte(a.node) == ts_node_end_byte(b.node) &&
           ts_node_start_point(a.node).row == ts_node_start_point(b.node).row &&
           ts_node_start_point(a.node).column == ts_node_start_point(b.node).column &&
           a.flags == b.flags && a.parent_flags == b.parent_flags && a.open_marked == b.open_marked;
}

// Symbols past the end of the table read as unmarked: with a table of size 3, symbol 5 gives 0.
std::uint16_t flag_of(const std::vector<std::uint16_t>& flags, TSSymbol symbol) {
    return symbol < flags.size() ? flags[symbol] : 0;
}

// What the marked walk must return: a cursor visits every node, and the
// marked ones are kept with their visible parent's flags.
std::vector<Visited> by_cursor(TSNode root, const std::vector<std::uint16_t>& flags,
                               const std::vector<bool>& skip) {
    // One frame per node the cursor has descended into; marked records whether entering it raised
    // open_marked, so leaving it lowers the count by exactly as much.
    struct Open {
        std::uint16_t flags;
        bool marked;
    };
    std::vector<Visited> out;
    std::vector<Open> ancestors;
    std::uint32_t open_marked = 0;
    TreeCursor cursor(root);
    for (;;) {
        const TSNode node = cursor.node();
        const TSSymbol symbol = ts_node_symbol(node);
        const std::uint16_t own = flag_of(flags, symbol);
        // open_marked is read before this node's own frame is pushed, so a node never counts
        // itself; the root has no frame above it and gets parent flags 0.
        if (own != 0) out.push_back({node, own, ancestors.empty() ? std::uint16_t{0} : ancestors.back().flags, open_marked});
        // Skipping applies only to marked nodes, since the marked walk hears descend only after
        // yielding one: with the sparse table, symbol 7 is unmarked (7 % 3 is 1) and its children
        // are still visited, while symbol 21 is marked and skipped.
        const bool descend = own == 0 || !(symbol < skip.size() && skip[symbol]);
        if (descend && ts_tree_cursor_goto_first_child(cursor.get())) {
            ancestors.push_back({own, own != 0});
            if (own != 0) ++open_marked;
            continue;
        }
        // Climb until a sibling is found; the empty-stack test comes first, so the root's siblings
        // are never tried and a childless root ends the walk right after its own record.
        for (;;) {
            if (ancestors.empty()) return out;
            if (ts_tree_cursor_goto_next_sibling(cursor.get())) break;
            ts_tree_cursor_goto_parent(cursor.get());
            // Lower the count only for frames that raised it, keeping open_marked equal to the
            // number of marked frames on the stack.
            if (ancestors.back().marked) --open_marked;
            ancestors.pop_back();
        }
    }
}

// Pulls marked nodes one at a time; the skip decision for a node is passed on the call after it is
// returned, and the first call passes true before any node has been returned.
std::vector<Visited> by_marked_walk(TSNode root, const std::vector<std::uint16_t>& flags,
                                    const std::vector<bool>& skip) {
    std::vector<Visited> out;
    MivoraMarkedWalk walk;
    // The walk receives only the flag table and its length; skipping reaches it solely through the
    // descend argument.
    mivora_marked_walk_init(&walk, root, flags.data(), static_cast<std::uint32_t>(flags.size()));
    MivoraMarkedNode marked;
    bool descend = true;
    while (mivora_marked_walk_next(&walk, descend, &marked)) {
        out.push_back({marked.node, marked.flags, marked.parent_flags, marked.open_marked});
        const TSSymbol symbol = ts_node_symbol(marked.node);
        descend = !(symbol < skip.size() && skip[symbol]);
    }
    // Checked after the loop, so a walk that stopped on failure is not taken for a complete one.
    CHECK(!walk.failed);
    mivora_marked_walk_destroy(&walk);
    return out;
}

void check_walks(Language language, std::string_view source) {
    const TSLanguage* grammar = language_spec(language).grammar;
    ParserHandle parser(ts_parser_new());
    CHECK(ts_parser_set_language(parser.get(), grammar));
    TreeHandle tree(ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
    CHECK(tree != nullptr);
    // Keeps a failed parse from handing a null tree to ts_tree_root_node.
    if (!tree) return;
    const TSNode root = ts_tree_root_node(tree.get());
    // Tables are sized by the grammar's symbol count, so every symbol the parser can produce has
    // an entry.
    const std::uint32_t count = ts_language_symbol_count(grammar);

    // Every kind marked, each with its own flags; then every third kind, as
    // the real tables mark a few. Some kinds are not descended into.
    std::vector<std::uint16_t> all(count), some(count);
    std::vector<bool> skip(count);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
        // symbol + 1 makes every flag nonzero, symbol 0 included, and distinct per kind, so a
        // wrong node or wrong parent shows up as a flag mismatch.
        all[symbol] = static_cast<std::uint16_t>(symbol + 1);
        // Symbol 3 gets flag 4; symbols 4 and 5 get 0.
        some[symbol] = symbol % 3 == 0 ? static_cast<std::uint16_t>(symbol + 1) : 0;
        skip[symbol] = symbol % 7 == 0;
    }
    // Four runs: each flag table once with nothing skipped and once with every seventh kind
    // skipped.
    for (const auto* flags : {&all, &some}) {
        for (const auto& skipped : {std::vector<bool>(count), skip}) {
            const auto expected = by_cursor(root, *flags, skipped);
            const auto actual = by_marked_walk(root, *flags, skipped);
            CHECK_EQ(actual.size(), expected.size());
            // Stays at expected.size() unless some index within the shorter list differs, so the
            // check below passes only when every compared pair matches.
            std::size_t first_difference = expected.size();
            for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
                if (!same(actual[i], expected[i])) {
                    first_difference = i;
                    break;
                }
            }
            CHECK_EQ(first_difference, expected.size());
        }
    }
}

// The line starting with def broken does not parse, so the tree also holds error-recovery nodes;
// the JavaScript and TypeScript sources end with such a line too.
constexpr std::string_view kPython = R"(
import os
from a.b import (c, d as e)

@app.route("/x", methods=["GET"])
@other
def handler(x=f(1), *args, **kw) -> int:
    """doc"""
    # comment
    return [y async for y in g(x) if y] + (lambda z: z.q())(2)

class C(Base, metaclass=M):
    @property
    def p(self): return self._p
    match x:
        case [1, *rest] if rest: print(rest)
def broken(:
    print("unclosed"
x = f"{a!r:>{w}} {b}" ; y = not z or w
)";

constexpr std::string_view kJavaScript = R"(
import x, { a as b } from "./m.js";
export default class A extends B {
  #p = 1;
  static { init(); }
  async *gen() { yield* other(); }
  get v() { return this.#p?.q ?? r; }
}
const f = (a, {b, c = d()} = {}) => a.b.c(`t ${e(1)}`);
function g() { return <div className="x" onClick={() => h()}>{items.map(i => <I key={i} />)}</div>; }
app.get("/users/:id", (req, res) => res.send(1));
label: for (const [k, v] of Object.entries(o)) { if (k) continue label; }
let broken = {a: ;
)";

constexpr std::string_view kTypeScript = R"(
interface I<T> extends J { m(x: T): void; readonly [k: string]: unknown }
enum E { A = 1, B = A << 2 }
@Component({ selector: "x" })
export class C<T extends object = {}> implements I<T> {
  constructor(private readonly s: Service, public p?: number) { super(); }
  @Input() name!: string;
  m<U>(x: T): U | undefined { return (x as unknown) as U; }
  abstract n(): void;
}
type F = (a: number, ...rest: string[]) => asserts a is number;
namespace N { export const v = <T,>(x: T) => x; }
declare module "m" { export function f(): void; }
function g(this: Window, a = h<number>(1)) { return a satisfies number; }
let broken: = ;
)";

constexpr std::string_view kTsx = R"(
export function App({ items }: Props): JSX.Element {
  const [s, set] = useState<number>(0);
  return <ul onClick={() => set(s + 1)}>{items.map((i) => <li key={i.id}>{i.name}</li>)}</ul>;
}
class K extends React.Component<P, S> { render() { return <>{this.props.children}</>; } }
)";

}  // namespace

TEST(marked_walk_matches_a_tree_cursor_on_python) { check_walks(Language::Python, kPython); }
TEST(marked_walk_matches_a_tree_cursor_on_javascript) { check_walks(Language::JavaScript, kJavaScript); }
TEST(marked_walk_matches_a_tree_cursor_on_typescript) { check_walks(Language::TypeScript, kTypeScript); }
TEST(marked_walk_matches_a_tree_cursor_on_tsx) { check_walks(Language::Tsx, kTsx); }

// An empty source parses to a root with no children, so each walk holds at most the root's record.
TEST(marked_walk_of_an_empty_file) {
    for (const Language language : {Language::Python, Language::JavaScript, Language::TypeScript}) check_walks(language, "");
}

CHECK_MAIN
