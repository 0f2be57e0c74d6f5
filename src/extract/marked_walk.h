/* Pre-order walk over the visible nodes of a syntax tree that stops only at
 * the nodes whose kind has flags set in a per-symbol table. The nodes visited
 * and their order are those of a tree cursor moving by first child, next
 * sibling and parent; the cursor's generic bookkeeping per step (it rebuilds
 * its child iterator on every sibling move) is what this saves. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    TSNode node;           /* as ts_tree_cursor_current_node gives it */
    uint16_t flags;        /* the node's entry in the table, never 0 */
    uint16_t parent_flags; /* the entry of its visible parent, 0 at the root */
    uint32_t open_marked;  /* marked nodes returned earlier whose subtrees are
                              still being walked: the node's marked ancestors */
} MivoraMarkedNode;

typedef struct MivoraWalkFrame MivoraWalkFrame;

typedef struct {
    const TSTree *tree;
    const uint16_t *flags;
    uint32_t flag_count;
    MivoraWalkFrame *frames;
    uint32_t size;
    uint32_t capacity;
    uint32_t open_marked;
    bool started;
    bool failed;        /* out of memory: the walk ended early */
    MivoraMarkedNode last; /* the node returned last, entered on request */
} MivoraMarkedWalk;

void mivora_marked_walk_init(MivoraMarkedWalk *walk, TSNode root, const uint16_t *flags, uint32_t flag_count);

/* Moves to the next marked node. descend_last says whether the subtree of the
 * node returned by the previous call is walked (ignored on the first call).
 * Returns false at the end of the tree. */
bool mivora_marked_walk_next(MivoraMarkedWalk *walk, bool descend_last, MivoraMarkedNode *out);

void mivora_marked_walk_destroy(MivoraMarkedWalk *walk);

#ifdef __cplusplus
}
#endif
