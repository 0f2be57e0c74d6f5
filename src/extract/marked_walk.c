/* Built against the parser runtime's own headers: the walk reads subtrees
 * directly, the way the runtime's tree cursor does. */
#include "marked_walk.h"

#include <stdlib.h>

/* Angle brackets: this folder has a language.h of its own. */
#include <language.h>
#include <length.h>
#include <subtree.h>
#include <tree.h>

/* The children of one node being walked; the node may be hidden, in which
 * case its children belong to the nearest visible ancestor. */
struct MivoraWalkFrame {
    /* The subtree whose children this frame steps through. */
    Subtree parent;
    /* Aliases of the parent's production, indexed by structural child position; null when the
       production has none. */
    const TSSymbol *alias_sequence;
    Length position; /* start of the next child */
    uint32_t child_index;
    /* Counts only non-extra children, since the alias sequence has no slots for extras. */
    uint32_t structural_child_index;
    /* Passed on as the parent_flags of any node returned from this frame. */
    uint16_t parent_flags; /* flags of the nearest visible node at or above */
    /* A marked frame adds one to open_marked while it is on the stack. */
    bool marked;           /* opened for a node returned to the caller */
};

/* An alias replaces the child's own symbol. A non-error symbol is mapped through
   public_symbol_map, so symbols sharing a name read the same table entry. The error symbol is used
   as it is, and it gets 0 unless the table reaches that far. */
static uint16_t flags_of(const MivoraMarkedWalk *walk, Subtree subtree, TSSymbol alias) {
    TSSymbol symbol = alias ? alias : ts_subtree_symbol(subtree);
    if (symbol != ts_builtin_sym_error) symbol = walk->tree->language->public_symbol_map[symbol];
    return symbol < walk->flag_count ? walk->flags[symbol] : 0;
}

static bool push_frame(MivoraMarkedWalk *walk, Subtree parent, Length position, uint16_t parent_flags,
                       bool marked) {
    /* Capacity starts at 64 and doubles. If realloc fails, the old frames stay, failed is set, and
       next returns false as at the end of the tree; only failed tells the two apart. */
    if (walk->size == walk->capacity) {
        const uint32_t capacity = walk->capacity ? walk->capacity * 2 : 64;
        MivoraWalkFrame *frames = realloc(walk->frames, capacity * sizeof *frames);
        if (!frames) {
            walk->failed = true;
            return false;
        }
        walk->frames = frames;
        walk->capacity = capacity;
    }
    MivoraWalkFrame *frame = &walk->frames[walk->size++];
    frame->parent = parent;
    frame->alias_sequence = ts_language_alias_sequence(walk->tree->language, parent.ptr->production_id);
    frame->position = position;
    frame->child_index = 0;
    frame->structural_child_index = 0;
    frame->parent_flags = parent_flags;
    frame->marked = marked;
    if (marked) walk->open_marked++;
    return true;
}

static Length node_position(TSNode node) {
    /* Rebuilds a Length from a node's context: its start byte, then its row and column. */
    return (Length){node.context[0], {node.context[1], node.context[2]}};
}

/* The root is stored as last but is not examined here; the first call to next tests it. */
void mivora_marked_walk_init(MivoraMarkedWalk *walk, TSNode root, const uint16_t *flags, uint32_t flag_count) {
    walk->tree = root.tree;
    walk->flags = flags;
    walk->flag_count = flag_count;
    walk->frames = NULL;
    walk->size = 0;
    walk->capacity = 0;
    walk->open_marked = 0;
    walk->started = false;
    walk->failed = false;
    walk->last.node = root;
    walk->last.flags = 0;
    walk->last.parent_flags = 0;
    walk->last.open_marked = 0;
}

void mivora_marked_walk_destroy(MivoraMarkedWalk *walk) {
    free(walk->frames);
    walk->frames = NULL;
    walk->size = walk->capacity = 0;
}

/* Later calls with descend_last push the previous node's children as a marked frame that carries
   its flags. A function returned with open_marked 0 that is then descended makes a call directly
   inside it come back with parent_flags equal to the function's flags and open_marked 1. */
bool mivora_marked_walk_next(MivoraMarkedWalk *walk, bool descend_last, MivoraMarkedNode *out) {
    if (!walk->started) {
        walk->started = true;
        const TSNode root = walk->last.node;
        if (ts_node_is_null(root)) return false;
        const Subtree subtree = *(const Subtree *)root.id;
        const uint16_t flags = flags_of(walk, subtree, root.context[3]);
        if (flags) {
            walk->last.flags = flags;
            *out = walk->last;
            return true;
        }
        /* An unflagged root with children is walked through an unmarked frame with parent_flags 0. */
        if (ts_subtree_child_count(subtree) > 0 &&
            !push_frame(walk, subtree, node_position(root), 0, false))
            return false;
    } else if (descend_last) {
        /* When descend_last is false, no frame is pushed, so the loop resumes at the previous
           node's next sibling and skips its subtree. */
        const Subtree subtree = *(const Subtree *)walk->last.node.id;
        if (ts_subtree_child_count(subtree) > 0 &&
            !push_frame(walk, subtree, node_position(walk->last.node), walk->last.flags, true))
            return false;
    }

    while (walk->size > 0) {
        MivoraWalkFrame *frame = &walk->frames[walk->size - 1];
        const uint32_t count = frame->parent.ptr->child_count;
        /* An exhausted frame is popped, and open_marked drops back if that frame was marked. */
        if (frame->child_index == count) {
            if (frame->marked) walk->open_marked--;
            walk->size--;
            continue;
        }

        const Subtree *children = ts_subtree_children(frame->parent);
        const Subtree *child = &children[frame->child_index];
        const Length position = frame->position;
        bool visible = ts_subtree_visible(*child);
        TSSymbol alias = 0;
        /* Extras take no alias slot, so the structural index advances only for other children. */
        if (!ts_subtree_extra(*child)) {
            if (frame->alias_sequence) alias = frame->alias_sequence[frame->structural_child_index];
            visible |= alias != 0;
            frame->structural_child_index++;
        }
        /* The child's start is saved before advancing; the frame then moves past the child's size
           and the next sibling's padding, so its position is the next child's start. */
        frame->position = length_add(frame->position, ts_subtree_size(*child));
        frame->child_index++;
        if (frame->child_index < count)
            frame->position = length_add(frame->position, ts_subtree_padding(children[frame->child_index]));

        /* A flagged visible node is returned, while an unflagged one with children is entered with
           parent_flags 0, since it is now the nearest visible node. A hidden child's children
           belong to the visible ancestor, so its frame inherits parent_flags, and a hidden child
           with no visible descendants is skipped. */
        if (visible) {
            const uint16_t flags = flags_of(walk, *child, alias);
            if (flags) {
                walk->last.node = ts_node_new(walk->tree, child, position, alias);
                walk->last.flags = flags;
                walk->last.parent_flags = frame->parent_flags;
                walk->last.open_marked = walk->open_marked;
                *out = walk->last;
                return true;
            }
            if (ts_subtree_child_count(*child) > 0 && !push_frame(walk, *child, position, 0, false)) return false;
        } else if (ts_subtree_visible_child_count(*child) > 0) {
            if (!push_frame(walk, *child, position, frame->parent_flags, false)) return false;
        }
    }
    /* Reached only once every frame has been popped, which is the normal end of the walk. */
    return false;
}
