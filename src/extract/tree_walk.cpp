// The walk over a parsed file that gathers definitions, call sites,
// from-imports and route candidates.
#include "extract/tree_walk.h"

#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "extract/marked_walk.h"
#include "extract/route_patterns.h"
#include "extract/syntax_tree.h"

namespace mivora {
namespace {

// The names of the named definitions enclosing the current node, kept both as
// a list and as the dotted text "project::rel_path::S1.S2" that callers and
// qualified names are cut from.
class ScopePath {
public:
    // The text starts as "project::rel_path::" with no names. For project "p", rel_path "a.ts" and
    // name "f", qualify gives "p::a.ts::f", and the dot separator only appears once a name has
    // been pushed.
    ScopePath(std::string_view project, std::string_view rel_path) {
        text_.reserve(project.size() + rel_path.size() + 64);
        text_.append(project).append("::").append(rel_path).append("::");
    }

    bool empty() const { return names_.empty(); }
    std::string_view innermost() const { return names_.back(); }

    // This builds the name a definition gets at the current depth. With scope [A], the text is
    // "p::a.ts::A", so qualify("m") yields "p::a.ts::A.m". It does not change the scope.
    std::string qualify(std::string_view name) const {
        std::string qualified;
        qualified.reserve(text_.size() + 1 + name.size());
        qualified.append(text_);
        if (!empty()) qualified.push_back('.');
        qualified.append(name);
        return qualified;
    }

    // At file level there is no caller, so calls made there are recorded with nullopt. Inside a
    // definition, the caller is the full dotted text of the innermost enclosing definition.
    std::optional<std::string> caller() const {
        if (empty()) return std::nullopt;
        return text_;
    }

    // marks_ records the text length before the append, so the matching pop can cut back exactly.
    // The names are views into the walked source, which must outlive the walk.
    void push(std::string_view name) {
        marks_.push_back(text_.size());
        if (!empty()) text_.push_back('.');
        text_.append(name);
        names_.push_back(name);
    }

    // This must follow a push. It restores the text to its state before that push, for example
    // "p::a.ts::A.m" back to "p::a.ts::A".
    void pop() {
        text_.resize(marks_.back());
        marks_.pop_back();
        names_.pop_back();
    }

private:
    std::string text_;
    std::vector<std::size_t> marks_;
    std::vector<std::string_view> names_;
};

// Only ASCII a to z are changed, so "get" becomes "GET"; any other byte, including UTF-8
// sequences, passes through unchanged.
std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Owns the walk's frame stack. Only nodes with flags come back from it; the
// rest are passed over inside, which is all the walk would do with them.
class MarkedWalk {
public:
    // The flag table goes to the C walk as a pointer plus a count narrowed to 32 bits.
    MarkedWalk(TSNode root, const std::vector<std::uint16_t>& flags) {
        mivora_marked_walk_init(&walk_, root, flags.data(), static_cast<std::uint32_t>(flags.size()));
    }
    ~MarkedWalk() { mivora_marked_walk_destroy(&walk_); }
    MarkedWalk(const MarkedWalk&) = delete;
    MarkedWalk& operator=(const MarkedWalk&) = delete;

    // descend_last says whether to enter the subtree of the node returned by the previous call. A
    // false return means either the end of the walk or, when failed is set, an allocation failure,
    // which is raised as bad_alloc.
    bool next(bool descend_last, MivoraMarkedNode& out) {
        if (mivora_marked_walk_next(&walk_, descend_last, &out)) return true;
        if (walk_.failed) throw std::bad_alloc();
        return false;
    }

private:
    MivoraMarkedWalk walk_;
};

class Walker {
public:
    // The children_ cursor starts at the root, but it is reset to the node being inspected before
    // each use.
    Walker(TSNode root, const WalkContext& context)
        : source_(context.source),
          tables_(context.tables),
          scope_(context.project, context.rel_path),
          children_(root) {}

    FileExtraction run(TSNode root);

private:
    struct Visit {
        bool descend = true;
        bool pushed_scope = false;
    };

    Visit visit(TSNode node, std::uint16_t flags, std::uint16_t parent_flags);
    Visit visit_function(TSNode node, std::string_view name);
    Visit visit_class(TSNode node, std::uint16_t flags, std::string_view name);
    void record_call(TSNode node);
    void record_import(TSNode node);
    void add_decorator_routes(std::string_view text, std::string_view handler, bool single_first);

    std::optional<std::string_view> text(TSNode node) const;
    std::optional<std::string_view> field_text(TSNode node, TSFieldId field) const;

    std::string_view source_;
    const GrammarTables& tables_;
    ScopePath scope_;
    std::vector<std::string_view> pending_decorators_;
    // Names of the class-like definitions met so far: a function whose
    // innermost scope name is among them is a method.
    std::unordered_set<std::string_view> class_like_names_;
    TreeCursor children_;  // scratch cursor for looking at a node's direct children
    FileExtraction out_;
};

std::optional<std::string_view> Walker::text(TSNode node) const { return node_source_text(node, source_); }

std::optional<std::string_view> Walker::field_text(TSNode node, TSFieldId field) const {
    if (field == 0) return std::nullopt;
    const TSNode child = ts_node_child_by_field_id(node, field);
    if (ts_node_is_null(child)) return std::nullopt;
    return text(child);
}

// open_pushed_scope has one entry per open marked ancestor, including ancestors that pushed no
// scope, so its size lines up with marked.open_marked. For example, after class A and method m
// (both pushed), a following file-level node arrives with open_marked 0; both entries are popped,
// innermost first, and the scope is back at file level. Each visit's descend value steers the next
// call to next.
FileExtraction Walker::run(TSNode root) {
    MarkedWalk walk(root, tables_.walk_flags);
    // The marked nodes whose subtrees are still being walked, outermost first.
    std::vector<bool> open_pushed_scope;
    bool descend = true;
    MivoraMarkedNode marked;
    while (walk.next(descend, marked)) {
        while (open_pushed_scope.size() > marked.open_marked) {
            if (open_pushed_scope.back()) scope_.pop();
            open_pushed_scope.pop_back();
        }
        const Visit visit_result = visit(marked.node, marked.flags, marked.parent_flags);
        descend = visit_result.descend;
        open_pushed_scope.push_back(visit_result.pushed_scope);
    }
    return std::move(out_);
}

// Decorator subtrees are never entered. A function or class whose name has no readable text falls
// through, so it pushes no scope and its body is credited to the enclosing scope.
Walker::Visit Walker::visit(TSNode node, std::uint16_t flags, std::uint16_t parent_flags) {
    if (flags & KIND_DECORATOR) {
        // A function reads its own decorator children itself.
        if (const auto decorator = text(node); decorator && !(parent_flags & KIND_FUNCTION)) {
            pending_decorators_.push_back(*decorator);
        }
        return {.descend = false};
    }
    if (flags & KIND_FUNCTION) {
        if (const auto name = field_text(node, tables_.name_field)) return visit_function(node, *name);
    } else if (flags & KIND_CLASS) {
        if (const auto name = field_text(node, tables_.name_field)) return visit_class(node, flags, *name);
    }
    if (flags & KIND_CALL) record_call(node);
    if (flags & KIND_IMPORT_FROM) record_import(node);
    return {};
}

// Each decorator text is tried against both the single and the multi rules. single_first only
// decides which rule's routes come first in route_candidates.
void Walker::add_decorator_routes(std::string_view text, std::string_view handler, bool single_first) {
    const auto add = [&](const RouteMatch& match) {
        out_.route_candidates.push_back({match.method, match.path, std::string(handler), {}});
    };
    const auto add_single = [&] {
        if (const auto match = single_route(text)) add(*match);
    };
    const auto add_multi = [&] {
        for (const RouteMatch& match : multi_route(text)) add(match);
    };
    if (single_first) {
        add_single();
        add_multi();
    } else {
        add_multi();
        add_single();
    }
}

// A function counts as a method when its innermost enclosing name matches any class-like name seen
// earlier in the file. The match is by text, not by node. The qualified name is computed before
// the push, so it is the enclosing scope plus the name. Queued decorators are handled multi-first
// and the function's own decorator children single-first. Rows are 0-based, hence the +1.
Walker::Visit Walker::visit_function(TSNode node, std::string_view name) {
    NodeLabel label = NodeLabel::Function;
    if (!scope_.empty() && class_like_names_.contains(scope_.innermost())) label = NodeLabel::Method;
    std::string qualified = scope_.qualify(name);

    for (const std::string_view decorator : pending_decorators_) {
        add_decorator_routes(decorator, qualified, /*single_first=*/false);
    }
    pending_decorators_.clear();

    // The shared cursor is reset to this node, so only direct children are examined, not the whole
    // subtree.
    TSTreeCursor* children = children_.get();
    ts_tree_cursor_reset(children, node);
    if (ts_tree_cursor_goto_first_child(children)) {
        do {
            const TSNode child = ts_tree_cursor_current_node(children);
            if (!(tables_.flags(ts_node_symbol(child)) & KIND_DECORATOR_NODE)) continue;
            if (const auto decorator = text(child)) add_decorator_routes(*decorator, qualified, /*single_first=*/true);
        } while (ts_tree_cursor_goto_next_sibling(children));
    }

    out_.definitions.push_back({std::string(name), std::move(qualified),
                                ts_node_start_point(node).row + 1, ts_node_end_point(node).row + 1, label});
    scope_.push(name);
    return {.descend = true, .pushed_scope = true};
}

// When both flags are set, Interface wins over Enum. Clearing the queue keeps decorators that come
// before a class from being attached to a later function.
Walker::Visit Walker::visit_class(TSNode node, std::uint16_t flags, std::string_view name) {
    NodeLabel label = NodeLabel::Class;
    if (flags & KIND_ENUM) label = NodeLabel::Enum;
    if (flags & KIND_INTERFACE) label = NodeLabel::Interface;

    pending_decorators_.clear();
    out_.definitions.push_back({std::string(name), scope_.qualify(name), ts_node_start_point(node).row + 1,
                                ts_node_end_point(node).row + 1, label});
    class_like_names_.insert(name);
    scope_.push(name);
    return {.descend = true, .pushed_scope = true};
}

// The callee expression comes from the function field, or from the first child when the grammar
// has no such field. The callee is the text after the last dot: "app.get" gives "get". Only a
// dotted verb is tried as a route, so a bare get(...) call is just a call. Every call is recorded,
// including route calls.
void Walker::record_call(TSNode node) {
    std::optional<std::string_view> expression;
    TSNode function = tables_.function_field ? ts_node_child_by_field_id(node, tables_.function_field)
                                             : TSNode{};
    if (ts_node_is_null(function)) function = ts_node_child(node, 0);
    if (!ts_node_is_null(function)) expression = text(function);
    if (!expression) return;

    const std::size_t dot = expression->rfind('.');
    const std::string_view callee = dot == std::string_view::npos ? *expression : expression->substr(dot + 1);
    if (dot != std::string_view::npos && is_route_verb(callee)) {
        if (auto route = call_route(node, source_)) {
            out_.route_candidates.push_back(
                {ascii_upper(callee), std::move(route->path), {}, std::move(route->handler_ref)});
        }
    }
    out_.calls.push_back({std::string(callee), scope_.caller()});
}

// The module text is empty when the field is missing or its text cannot be read. Only direct
// children with the imported-name flag are taken, and any whose text equals the module text is
// skipped.
void Walker::record_import(TSNode node) {
    const std::string_view module = field_text(node, tables_.module_name_field).value_or(std::string_view{});
    ImportRecord record{std::string(module), {}};
    TSTreeCursor* children = children_.get();
    ts_tree_cursor_reset(children, node);
    if (ts_tree_cursor_goto_first_child(children)) {
        do {
            const TSNode child = ts_tree_cursor_current_node(children);
            if (!(tables_.flags(ts_node_symbol(child)) & KIND_IMPORTED_NAME)) continue;
            const auto name = text(child);
            if (!name || *name == module) continue;
            record.names.emplace_back(*name);
        } while (ts_tree_cursor_goto_next_sibling(children));
    }
    out_.imports.push_back(std::move(record));
}

}  // namespace

// Each call uses a fresh Walker, so no scope, queued decorators or class-like names carry over
// from one file to another.
FileExtraction walk_syntax_tree(TSNode root, const WalkContext& context) {
    Walker walker(root, context);
    return walker.run(root);
}

}  // namespace mivora
