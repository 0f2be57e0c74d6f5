// Route rules on decorator texts and registration calls, and the candidates
// the extractor makes of them in each language.
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

// Must be defined before pcre2.h is included, because it selects the 8-bit code unit functions
// that the UTF-8 test texts need.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "check.h"
#include "extract/extract.h"
#include "extract/route_patterns.h"

using namespace mivora;

namespace {

// Renders each route as "(METHOD path)", back to back. No routes give the empty string, which the
// case tables use to mean no match.
std::string show(const std::vector<RouteMatch>& routes) {
    std::string out;
    for (const RouteMatch& r : routes) out += "(" + r.method + " " + r.path + ")";
    return out;
}

// What a function receives from a decorator it claims from the pending list:
// the multi-route rule, then the single-route rule.
std::string pending_routes(std::string_view text) {
    std::vector<RouteMatch> routes = multi_route(text);
    // single_route gives at most one match, and it is appended after every multi_route match, so
    // the expected strings list the multi-route routes first.
    if (auto single = single_route(text)) routes.push_back(*single);
    return show(routes);
}

// "METHOD path handler handler_ref", one line per candidate.
std::string candidates(std::string_view source, Language language, std::string_view rel_path = "app/server.js") {
    // The project name "shop" makes handlers come out as "shop::<rel_path>::Name". An extraction
    // error is returned as text, so a failing CHECK_EQ shows the error rather than an empty list.
    const auto result = extract_source(source, language, rel_path, "shop");
    if (!result) return "error: " + result.error().message();
    std::string out;
    // An empty handler or handler_ref prints as "-", so every line keeps four fields.
    for (const RouteCandidate& c : result->route_candidates)
        out += c.method + " " + c.path + " " + (c.handler.empty() ? "-" : c.handler) + " " +
               (c.handler_ref.empty() ? "-" : c.handler_ref) + "\n";
    return out;
}

}  // namespace

TEST(decorator_texts_give_the_routes_of_both_rules) {
    struct Case {
        const char* text;
        const char* routes;
    };
    const Case cases[] = {
        {"@app.get('/users')", "(GET /users)"},
        {"@router.Post('/items/{id}')", "(POST /items/{id})"},
        {"@app.route('/login', methods=['GET', 'POST'])", "(GET /login)(POST /login)"},
        {"@app.route('/x', methods=['get', 'put'])", "(GET /x)(PUT /x)"},
        {"@bp.route('/x')", "(GET /x)"},
        {"@app.route('/x', methods=[])", "(GET /x)"},
        {"@app.route('/x', methods=[HTTP_GET])", ""},
        {"@app.api_route('/x')", ""},
        {"@app.get(f'/users/{uid}')", ""},
        {"@Get()", "(GET /)"},
        {"@Get('')", "(GET /)"},
        {"@Get(':id')", "(GET :id)"},
        {"@get('/x')", "(GET /x)"},
        {"@All('*')", "(ALL *)"},
        {"@Get(ROUTE)", ""},
        {"@Getter()", ""},
        {"@cache(key=x.get('/y'))", "(GET /y)"},
        // Both rules fire on one text; a dotted verb wins over .route.
        {"@x.get('/a') @Put('/b')", "(GET /a)(PUT /b)"},
        {"@app.route('/r') @x.delete('/d')", "(DELETE /d)"},
        {"@Get( \"/q\" \t)", "(GET /q)"},
        {"@Get('/a' 'b')", ""},
        {"@Get('/unterminated)", ""},
        {"@app.get('/unterminated)", ""},
        {"@app.route(\"/dq\", methods = [\"DELETE\",'HEAD' , \"x y\"])", "(DELETE /dq)(HEAD /dq)"},
        {"@app.route('/w', methods=['GET''POST'])", "(GET /w)(POST /w)"},
        {"", ""},
        // Unicode: letters, white space and letter case in the Unicode sense.
        {"@app.get('/usuários/ñ')", "(GET /usuários/ñ)"},
        {"@Get(\u00a0'/nbsp'\u3000)", "(GET /nbsp)"},
        {"@Po\u017ft('/long-s')", "(POST /long-s)"},
        {"@app.route('/u', methods=['stra\u00dfe', 'gét'])", "(STRASSE /u)(GÉT /u)"},
    };
    // The decorator text is put on both sides, so a failing comparison names the case it came
    // from.
    for (const Case& c : cases) CHECK_EQ(std::string(c.text) + " " + pending_routes(c.text), std::string(c.text) + " " + c.routes);
    // Invalid UTF-8 gives nothing rather than undefined matching.
    CHECK(!single_route("@Get('/\xff')").has_value());
    CHECK(multi_route("@x.get('/\xff')").empty());
}

// The verb-decorator expression is held in a possessive form; its matches
// must be those of the plain form on every text.
TEST(verb_decorator_matches_its_plain_form) {
    // The reference form of the verb-decorator expression, without possessive quantifiers. It is
    // compiled with PCRE2_UTF and PCRE2_UCP, so (?i) and \s follow Unicode rules.
    const char* plain = R"RE(@(?i)(Get|Post|Put|Delete|Patch|Head|Options|All)\s*\(\s*(?:["']([^"']*?)["'])?\s*\))RE";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(plain), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    CHECK(code != nullptr);
    // The match data is sized from the pattern, so the ovector holds pairs for the whole match and
    // for both groups.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    // Rebuilds single_route's answer from the plain pattern. Ovector entries 2 and 3 bound group
    // 1, the verb. Entries 4 and 5 bound group 2, the quoted path, which is PCRE2_UNSET when the
    // optional quote group took no part. An unset or empty path prints as "/".
    const auto reference = [&](const std::string& text) -> std::string {
        if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr) < 0)
            return "none";
        const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
        std::string method = text.substr(v[2], v[3] - v[2]);
        // Upper-cases ASCII only. That is enough, because every piece the random texts are built
        // from is ASCII.
        for (char& ch : method) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        const std::string path = v[4] == PCRE2_UNSET ? "" : text.substr(v[4], v[5] - v[4]);
        return method + " " + (path.empty() ? "/" : path);
    };
    // Fragments chosen to make near misses: stray parentheses, both quote kinds, white space and
    // repeated "@Get(" starts. Any difference in backtracking between the two forms would show up
    // on such texts.
    const std::string_view pieces[] = {"@", "Get", "put", "(", ")", " ", "\t", "'", "\"", "x", "/", "@Get("};
    // A fixed seed keeps the 20000 texts the same on every run, so a mismatch reproduces. Each
    // text joins 0 to 9 pieces.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 10);
        for (int k = 0; k < length; ++k) text += pieces[random() % std::size(pieces)];
        const auto ours = single_route(text);
        const std::string got = ours ? ours->method + " " + ours->path : "none";
        if (got != reference(text)) check::fail(__FILE__, __LINE__, text + ": " + got + " vs " + reference(text));
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
}

TEST(threads_match_at_once_with_their_own_scratch_space) {
    // One text per kind of result: two multi-route matches, a single-route match, a dotted verb
    // and a non-match.
    const std::string texts[] = {"@app.route('/login', methods=['GET', 'POST'])", "@Get(':id')", "@x.delete('/d')",
                                 "@Getter()"};
    std::vector<std::string> expected;
    // The expected strings are computed on this thread before any worker starts, so the workers
    // only read them.
    for (const std::string& text : texts) expected.push_back(pending_routes(text));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // (i + t) % 4 staggers the threads across the texts. For example, at i = 0, thread
                // 2 starts on "@x.delete('/d')" while thread 0 starts on the route text.
                const std::size_t k = static_cast<std::size_t>(i + t) % std::size(texts);
                // The counter is atomic because all four threads may record a mismatch at once. It
                // is read only after every thread has been joined.
                if (pending_routes(texts[k]) != expected[k]) mismatches.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    CHECK_EQ(mismatches.load(), 0);
}

TEST(registration_calls_give_path_and_second_argument) {
    struct Case {
        const char* source;
        Language language;
        const char* candidates;
    };
    // A registration call needs a receiver and a quoted path beginning with "/": bare "users",
    // "*", an identifier or no arguments give nothing. handler stays empty, and handler_ref comes
    // only from the second argument. For a member chain it is the last property; inline functions
    // and Python attributes give nothing. A JavaScript template literal keeps its ${...} text,
    // while a Python f-string gives no candidate.
    const Case cases[] = {
        {"app.get('/users', listUsers);", Language::JavaScript, "GET /users - listUsers\n"},
        {"router.delete('/users/:id', controller.remove);", Language::JavaScript, "DELETE /users/:id - remove\n"},
        {"app.get(`/users/${id}`, h);", Language::JavaScript, "GET /users/${id} - h\n"},
        {"router.get('/users/:id', auth, getUser);", Language::JavaScript, "GET /users/:id - auth\n"},
        {"app.post('/login', (req, res) => {});", Language::JavaScript, "POST /login - -\n"},
        {"app.get('users', h); app.get(PATH, h); app.get('*', h); app.get();", Language::JavaScript, ""},
        {"cache.get('/key');", Language::JavaScript, "GET /key - -\n"},
        {"x.Patch('/p', a.b.c); get('/no-dot', h);", Language::JavaScript, "PATCH /p - c\n"},
        {"app.options(\"/o\", h)", Language::TypeScript, "OPTIONS /o - h\n"},
        {"app.all('/ü', h)", Language::Tsx, "ALL /ü - h\n"},
        {"requests.get('/api/items')\nrequests.get(f'/api/{x}')\n", Language::Python, "GET /api/items - -\n"},
        {"app.head('''/h''', view)\n", Language::Python, "HEAD /h - view\n"},
        // Python attributes are not member expressions.
        {"app.put('/a', views.update)\n", Language::Python, "PUT /a - -\n"},
        {"x.get('/unterminated, h);", Language::JavaScript, ""},
    };
    for (const Case& c : cases) CHECK_EQ(std::string(c.source) + "\n" + candidates(c.source, c.language),
                                         std::string(c.source) + "\n" + c.candidates);
}

// Handlers carry qualified names: a Python function is shop::<path>::name, and a class method is
// shop::<path>::Class.method.
TEST(functions_claim_decorators_in_rule_order) {
    // A text that both rules match shows the order: the dotted verb comes
    // from the multi-route rule, the quoted @Put() from the single-route rule.
    // Python: every decorator is pending, so multi-route comes first.
    CHECK_EQ(candidates("@app.route('/login', methods=['GET', 'POST'])\n"
                        "@app.get('/g', doc='@Put()')\n"
                        "def login():\n"
                        "    pass\n",
                        Language::Python, "app/views.py"),
             "GET /login shop::app/views.py::login -\n"
             "POST /login shop::app/views.py::login -\n"
             "GET /g shop::app/views.py::login -\n"
             "PUT / shop::app/views.py::login -\n");
    // TypeScript: method decorators stand before the method and are pending.
    CHECK_EQ(candidates("@Controller('users')\n"
                        "class UsersController {\n"
                        "  @Get(':id')\n"
                        "  find() {}\n"
                        "  @x.get('/g', '@Put()')\n"
                        "  create() {}\n"
                        "}\n",
                        Language::TypeScript, "src/users.controller.ts"),
             "GET :id shop::src/users.controller.ts::UsersController.find -\n"
             "GET /g shop::src/users.controller.ts::UsersController.create -\n"
             "PUT / shop::src/users.controller.ts::UsersController.create -\n");
    // JavaScript: a method's decorators are its own children, read with the
    // single-route rule first; walked as plain nodes afterwards, their calls
    // are registration calls too.
    CHECK_EQ(candidates("class C {\n"
                        "  @Delete('/d') @x.get('/g', `@Put()`)\n"
                        "  remove() {}\n"
                        "}\n",
                        Language::JavaScript, "src/c.js"),
             "DELETE /d shop::src/c.js::C.remove -\n"
             "PUT / shop::src/c.js::C.remove -\n"
             "GET /g shop::src/c.js::C.remove -\n"
             "GET /g - -\n");
}

CHECK_MAIN
