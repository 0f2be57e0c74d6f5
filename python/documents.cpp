// The JSON result documents: each returned shape written with JsonWriter.
#include "python/documents.h"

namespace mivora {
namespace {

// Writes each key and value of properties as a string member of one JSON object, in the order the
// container yields them; an empty Properties gives {}.
void write_properties(JsonWriter& out, const Properties& properties) {
    out.begin_object();
    for (const auto& [key, value] : properties) out.key(key).string(value);
    out.end_object();
}

// Writes items as one JSON array of strings in vector order; an empty vector gives [].
void write_strings(JsonWriter& out, const std::vector<std::string>& items) {
    out.begin_array();
    for (const auto& item : items) out.string(item);
    out.end_array();
}

}  // namespace

// Writes one node as an object whose keys always come in this order, nesting its properties as an
// object last. The label goes out as its name from label_name, not as a discriminant, and
// file_path goes through optional_string because a node need not carry one.
void write_node(JsonWriter& out, const Node& node) {
    out.begin_object();
    out.key("id").uint(node.id);
    out.key("label").string(label_name(node.label));
    out.key("name").string(node.name);
    out.key("qualified_name").string(node.qualified_name);
    out.key("file_path").optional_string(node.file_path);
    out.key("line_start").uint(node.line_start);
    out.key("line_end").uint(node.line_end);
    out.key("properties");
    write_properties(out, node.properties);
    out.end_object();
}

// The edge type is written as its record name (edge_type_records "Calls", not the stored "CALLS"),
// and confidence goes through optional_number because an edge need not carry one.
void write_edge(JsonWriter& out, const Edge& edge) {
    out.begin_object();
    out.key("source_id").uint(edge.source_id);
    out.key("target_id").uint(edge.target_id);
    out.key("edge_type").string(edge_type_record_name(edge.edge_type));
    out.key("confidence").optional_number(edge.confidence);
    out.key("properties");
    write_properties(out, edge.properties);
    out.end_object();
}

// Writes one trace step as an object holding the node, the edge that reached it, the depth and,
// when read, the body.
void write_trace_entry(JsonWriter& out, const TraceEntry& entry) {
    out.begin_object();
    out.key("node");
    write_node(out, entry.node);
    out.key("edge");
    // The "edge" key is always present; it holds null for an entry with no edge, such as the depth
    // 0 entry that shortest_path builds for a node asked about itself.
    if (entry.edge)
        write_edge(out, *entry.edge);
    else
        out.null();
    out.key("depth").uint(entry.depth);
    // "body" is left out entirely, not written as null, when the entry has no body.
    if (entry.body) out.key("body").string(*entry.body);
    out.end_object();
}

// Each document overload builds its own writer and returns the finished text, so its result is one
// complete JSON value ready to hand back.
std::string document(const IndexStats& stats) {
    JsonWriter out;
    out.begin_object();
    out.key("project_name").string(stats.project_name);
    out.key("node_count").uint(stats.node_count);
    out.key("edge_count").uint(stats.edge_count);
    out.key("elapsed_ms").uint(stats.elapsed_ms);
    out.end_object();
    return out.take();
}

// The nodes as a JSON array of node objects, in vector order; an empty vector gives [].
std::string document(const std::vector<Node>& nodes) {
    JsonWriter out;
    out.begin_array();
    for (const auto& node : nodes) write_node(out, node);
    out.end_array();
    return out.take();
}

// Trace entries as an array in vector order, each written by write_trace_entry.
std::string document(const std::vector<TraceEntry>& entries) {
    JsonWriter out;
    out.begin_array();
    for (const auto& entry : entries) write_trace_entry(out, entry);
    out.end_array();
    return out.take();
}

// No snippet answers the JSON literal null; otherwise one object with all six members written as
// given.
std::string document(const std::optional<Snippet>& snippet) {
    JsonWriter out;
    if (!snippet) return "null";
    out.begin_object();
    out.key("qualified_name").string(snippet->qualified_name);
    out.key("file_path").string(snippet->file_path);
    out.key("line_start").uint(snippet->line_start);
    out.key("line_end").uint(snippet->line_end);
    out.key("content").string(snippet->content);
    out.key("language").string(snippet->language);
    out.end_object();
    return out.take();
}

// Each list member of the summary becomes an array of strings through write_strings, so an empty
// list gives [] rather than null.
std::string document(const ArchitectureSummary& summary) {
    JsonWriter out;
    out.begin_object();
    out.key("project_name").string(summary.project_name);
    out.key("languages");
    write_strings(out, summary.languages);
    out.key("top_files");
    write_strings(out, summary.top_files);
    out.key("entry_points");
    write_strings(out, summary.entry_points);
    out.key("packages");
    write_strings(out, summary.packages);
    out.key("summary").string(summary.summary);
    out.end_object();
    return out.take();
}

// Each change becomes {"path", "change_type"}, with change_type written as the text it already
// holds.
std::string document(const std::vector<FileChange>& changes) {
    JsonWriter out;
    out.begin_array();
    for (const auto& change : changes) {
        out.begin_object();
        out.key("path").string(change.path);
        out.key("change_type").string(change.change_type);
        out.end_object();
    }
    out.end_array();
    return out.take();
}

// project_name goes through optional_string because the status may carry no project name.
std::string document(const IndexStatus& status) {
    JsonWriter out;
    out.begin_object();
    out.key("indexed").boolean(status.indexed);
    out.key("project_name").optional_string(status.project_name);
    out.key("node_count").uint(status.node_count);
    out.key("edge_count").uint(status.edge_count);
    out.end_object();
    return out.take();
}

// One object per catalogue entry, in vector order; no projects gives [].
std::string document(const std::vector<ProjectEntry>& projects) {
    JsonWriter out;
    out.begin_array();
    for (const auto& project : projects) {
        out.begin_object();
        out.key("name").string(project.name);
        out.key("db_path").string(project.db_path);
        out.key("node_count").uint(project.node_count);
        out.key("edge_count").uint(project.edge_count);
        out.end_object();
    }
    out.end_array();
    return out.take();
}

// Labels and edge types are written as the string lists the schema already holds, followed by the
// two counts.
std::string document(const GraphSchema& schema) {
    JsonWriter out;
    out.begin_object();
    out.key("node_labels");
    write_strings(out, schema.node_labels);
    out.key("edge_types");
    write_strings(out, schema.edge_types);
    out.key("node_count").uint(schema.node_count);
    out.key("edge_count").uint(schema.edge_count);
    out.end_object();
    return out.take();
}

}  // namespace mivora
