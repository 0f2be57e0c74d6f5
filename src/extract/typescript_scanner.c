// External scanner of the TypeScript grammar.
//
// The grammar's source archive ships its parser and a scanner stub that
// includes a shared scanner header the archive leaves out. This file stands in
// for that stub. The first eight external tokens are the JavaScript grammar's,
// with the same numbers, and the routines for template text, JSX text and HTML
// comments are taken from the JavaScript scanner's source; automatic
// semicolons and the conditional "?" follow TypeScript's rules, written here
// and checked against the published TypeScript parser's trees. The
// error-recovery sentinel token is never produced: in error recovery every
// token is valid, and the template check below already declines.

// The JavaScript scanner's entry points, renamed so that they do not clash
// with the JavaScript grammar's own copy.
#define tree_sitter_javascript_external_scanner_create mivora_ts_unused_create
#define tree_sitter_javascript_external_scanner_destroy mivora_ts_unused_destroy
#define tree_sitter_javascript_external_scanner_serialize mivora_ts_unused_serialize
#define tree_sitter_javascript_external_scanner_deserialize mivora_ts_unused_deserialize
#define tree_sitter_javascript_external_scanner_scan mivora_ts_unused_scan
#include "scanner.c"

enum TypeScriptTokenType {
    FUNCTION_SIGNATURE_AUTOMATIC_SEMICOLON = JSX_TEXT + 1,
    ERROR_RECOVERY,
};

void *tree_sitter_typescript_external_scanner_create(void) { return NULL; }

void tree_sitter_typescript_external_scanner_destroy(void *payload) { (void)payload; }

unsigned tree_sitter_typescript_external_scanner_serialize(void *payload, char *buffer) {
    (void)payload;
    (void)buffer;
    return 0;
}

void tree_sitter_typescript_external_scanner_deserialize(void *payload, const char *buffer, unsigned length) {
    (void)payload;
    (void)buffer;
    (void)length;
}

// "?" of a conditional expression, as opposed to "?." (optional chaining),
// "??" (nullish coalescing) and the "?" of an optional parameter or member,
// which is followed by ":", ")" or ",".
static bool scan_typescript_ternary_qmark(TSLexer *lexer) {
    while (iswspace(lexer->lookahead)) {
        skip(lexer);
    }
    if (lexer->lookahead != '?') {
        return false;
    }
    advance(lexer);
    if (lexer->lookahead == '?') {
        return false;
    }
    lexer->mark_end(lexer);
    lexer->result_symbol = TERNARY_QMARK;
    if (lexer->lookahead == '.') {
        return false;
    }
    while (iswspace(lexer->lookahead)) {
        advance(lexer);
    }
    if (lexer->lookahead == ':' || lexer->lookahead == ')' || lexer->lookahead == ',') {
        return false;
    }
    return true;
}

// Skips white space and comments after a line break. A line comment is
// recorded in scanned_comment; a block comment is not.
static bool skip_space_and_comments(TSLexer *lexer, bool *scanned_comment) {
    for (;;) {
        while (iswspace(lexer->lookahead)) {
            skip(lexer);
        }
        if (lexer->lookahead != '/') {
            return true;
        }
        skip(lexer);
        if (lexer->lookahead == '/') {
            skip(lexer);
            while (lexer->lookahead != 0 && lexer->lookahead != '\n' && lexer->lookahead != 0x2028 &&
                   lexer->lookahead != 0x2029) {
                skip(lexer);
            }
            *scanned_comment = true;
        } else if (lexer->lookahead == '*') {
            skip(lexer);
            while (lexer->lookahead != 0) {
                if (lexer->lookahead == '*') {
                    skip(lexer);
                    if (lexer->lookahead == '/') {
                        skip(lexer);
                        break;
                    }
                } else {
                    skip(lexer);
                }
            }
        } else {
            return false;
        }
    }
}

// Automatic semicolon insertion as the TypeScript grammar expects it: a
// comment on the rest of the line is left to the lexer (it becomes part of the
// tree before the semicolon), and where a function signature may end, a "{"
// on the next line opens the function's body instead.
static bool scan_typescript_automatic_semicolon(TSLexer *lexer, const bool *valid_symbols, bool *scanned_comment) {
    lexer->result_symbol = AUTOMATIC_SEMICOLON;
    lexer->mark_end(lexer);

    for (;;) {
        if (lexer->lookahead == 0) {
            return true;
        }
        if (lexer->lookahead == '}') {
            return true;
        }
        if (lexer->is_at_included_range_start(lexer)) {
            return true;
        }
        if (lexer->lookahead == '\n') {
            break;
        }
        if (!iswspace(lexer->lookahead)) {
            return false;
        }
        skip(lexer);
    }

    skip(lexer);

    if (!skip_space_and_comments(lexer, scanned_comment)) {
        return false;
    }

    switch (lexer->lookahead) {
        case '`':
        case ',':
        case ':':
        case ';':
        case '*':
        case '%':
        case '>':
        case '<':
        case '=':
        case '.':
        case '?':
        case '^':
        case '|':
        case '&':
        case '/':
            return false;

        case '{':
            if (valid_symbols[FUNCTION_SIGNATURE_AUTOMATIC_SEMICOLON]) {
                return false;
            }
            break;

        case '(':
        case '[':
            if (valid_symbols[LOGICAL_OR]) {
                return false;
            }
            break;

        case '+':
            skip(lexer);
            return lexer->lookahead == '+';
        case '-':
            skip(lexer);
            return lexer->lookahead == '-';

        case '!':
            skip(lexer);
            return lexer->lookahead != '=';

        // "in" and "instanceof" continue the expression; other words start a
        // new statement.
        case 'i':
            skip(lexer);
            if (lexer->lookahead != 'n') {
                return true;
            }
            skip(lexer);
            if (!iswalpha(lexer->lookahead)) {
                return false;
            }
            for (unsigned i = 0; i < 8; i++) {
                if (lexer->lookahead != "stanceof"[i]) {
                    return true;
                }
                skip(lexer);
            }
            if (!iswalpha(lexer->lookahead)) {
                return false;
            }
            break;

        default:
            break;
    }

    return true;
}

bool tree_sitter_typescript_external_scanner_scan(void *payload, TSLexer *lexer, const bool *valid_symbols) {
    (void)payload;
    if (valid_symbols[TEMPLATE_CHARS]) {
        if (valid_symbols[AUTOMATIC_SEMICOLON]) {
            return false;
        }
        return scan_template_chars(lexer);
    }

    if (valid_symbols[JSX_TEXT] && scan_jsx_text(lexer)) {
        return true;
    }

    if (valid_symbols[AUTOMATIC_SEMICOLON] || valid_symbols[FUNCTION_SIGNATURE_AUTOMATIC_SEMICOLON]) {
        bool scanned_comment = false;
        bool found = scan_typescript_automatic_semicolon(lexer, valid_symbols, &scanned_comment);
        if (found && !valid_symbols[AUTOMATIC_SEMICOLON]) {
            lexer->result_symbol = FUNCTION_SIGNATURE_AUTOMATIC_SEMICOLON;
        }
        if (!found && !scanned_comment && valid_symbols[TERNARY_QMARK] && lexer->lookahead == '?') {
            return scan_typescript_ternary_qmark(lexer);
        }
        return found;
    }

    if (valid_symbols[TERNARY_QMARK]) {
        return scan_typescript_ternary_qmark(lexer);
    }

    if (valid_symbols[HTML_COMMENT] && !valid_symbols[LOGICAL_OR] && !valid_symbols[ESCAPE_SEQUENCE] &&
        !valid_symbols[REGEX_PATTERN]) {
        return scan_html_comment(lexer);
    }

    return false;
}
