"""The module as Python sees it: attributes, signatures, argument matching
and conversion, fixed results, re-import and sub-interpreters."""
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import mivora_py

FUNCTIONS = [
    ("index_repository", '(path, mode="full")'),
    ("search_nodes", "(db_path, query, label=None, limit=None, name_pattern=None, max_degree=None, "
                     "exclude_entry_points=None, relationship=None)"),
    ("trace_path", "(db_path, from_qn, to_qn, max_depth=None)"),
    ("trace_fan", '(db_path, function_name, direction="both", depth=3)'),
    ("trace_fan_with_body", '(db_path, function_name, repo_path, direction="both", depth=3, include_body=False)'),
    ("get_snippet", "(db_path, qualified_name, repo_path, context_lines=None)"),
    ("get_architecture", "(db_path, project)"),
    ("search_code", "(db_path, repo_path, pattern, limit=None)"),
    ("detect_changes", "(db_path, repo_path)"),
    ("index_status", "(db_path)"),
    ("delete_project", "(db_path)"),
    ("list_projects", "(cache_dir)"),
    ("get_graph_schema", "(db_path)"),
    ("manage_adr", "(db_path, action, args)"),
]


def test_module_attributes():
    assert mivora_py.__version__ == "0.1.20"
    assert mivora_py.__all__ == ["__version__"] + [name for name, _ in FUNCTIONS]
    assert mivora_py.__doc__ in ("", None)


@pytest.mark.parametrize("name,signature", FUNCTIONS)
def test_text_signatures(name, signature):
    function = getattr(mivora_py, name)
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    params = inspect.signature(function).parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())


def test_signature_defaults():
    params = inspect.signature(mivora_py.trace_fan).parameters
    assert params["direction"].default == "both"
    assert params["depth"].default == 3
    assert inspect.signature(mivora_py.trace_fan_with_body).parameters["include_body"].default is False


M = mivora_py
MATCHING_ERRORS = [
    (lambda: M.index_status(), "index_status() missing 1 required positional argument: 'db_path'"),
    (lambda: M.index_status("a", "b"), "index_status() takes 1 positional arguments but 2 were given"),
    (lambda: M.manage_adr("a", "b", "c", "d"), "manage_adr() takes 3 positional arguments but 4 were given"),
    (lambda: M.trace_path("db"), "trace_path() missing 2 required positional arguments: 'from_qn' and 'to_qn'"),
    (lambda: M.get_snippet(),
     "get_snippet() missing 3 required positional arguments: 'db_path', 'qualified_name', and 'repo_path'"),
    (lambda: M.trace_fan(1, 2, 3, 4, 5), "trace_fan() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: M.index_repository(".", path="."), "index_repository() got multiple values for argument 'path'"),
    (lambda: M.index_repository(path=".", depth=1),
     "index_repository() got an unexpected keyword argument 'depth'"),
    # Keywords are checked in the order given, before missing arguments.
    (lambda: M.trace_path(to_qn="b", bogus=1), "trace_path() got an unexpected keyword argument 'bogus'"),
    (lambda: M.trace_path(to_qn="b"),
     "trace_path() missing 2 required positional arguments: 'db_path' and 'from_qn'"),
]


@pytest.mark.parametrize("call,message", MATCHING_ERRORS)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


CONVERSION_ERRORS = [
    (lambda: M.index_repository(".", None), TypeError, "argument 'mode': 'NoneType' object cannot be converted to "),
    (lambda: M.index_status(5), TypeError, "argument 'db_path': 'int' object cannot be converted to "),
    (lambda: M.trace_fan("d", "q", depth="3"), TypeError, "argument 'depth': "),
    (lambda: M.trace_fan("d", "q", depth=1.5), TypeError, "argument 'depth': "),
    (lambda: M.trace_fan("d", "q", depth=None), TypeError, "argument 'depth': "),
    (lambda: M.trace_fan("d", "q", direction=None), TypeError, "argument 'direction': "),
    (lambda: M.trace_fan("d", "q", depth=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: M.trace_fan("d", "q", depth=4294967296), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: M.trace_fan("d", "q", depth=2**80), OverflowError, ""),
    (lambda: M.search_nodes("d", "q", limit=-5), OverflowError, "out of range integral type conversion attempted"),
    (lambda: M.trace_fan_with_body("d", "n", "r", include_body=1), TypeError,
     "argument 'include_body': 'int' object cannot be converted to "),
    (lambda: M.trace_fan_with_body("d", "n", "r", include_body=None), TypeError, "argument 'include_body': "),
    (lambda: M.search_nodes("d", "q", exclude_entry_points="yes"), TypeError, "argument 'exclude_entry_points': "),
    (lambda: M.manage_adr("a", "b", None), TypeError, "argument 'args': 'NoneType' object cannot be converted to "),
    (lambda: M.search_code("db", "repo", 5), TypeError, "argument 'pattern': 'int' object cannot be converted to "),
    (lambda: M.search_code("db", "repo", "p", limit="x"), TypeError, "argument 'limit': "),
]


@pytest.mark.parametrize("call,error,prefix", CONVERSION_ERRORS)
def test_argument_conversion_errors(call, error, prefix):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value).startswith(prefix)


def test_first_bad_argument_wins_and_unicode_errors_pass_unchanged():
    with pytest.raises(TypeError, match="^argument 'db_path': "):
        M.trace_fan(1, 2, depth="x")
    with pytest.raises(UnicodeEncodeError):
        M.index_status("\udc80")


def test_type_error_cause_carries_over():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as exc:
                raise TypeError("nope") from exc

    with pytest.raises(TypeError) as info:
        M.trace_fan("d", "q", depth=Bad())
    assert str(info.value) == "argument 'depth': nope"
    assert isinstance(info.value.__cause__, KeyError)


def test_qualified_type_name_in_messages():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError, match=r"^argument 'db_path': 'test_qualified_type_name_in_messages\.<locals>\.Outer\.Inner' object"):
        M.index_status(Outer.Inner())


def test_str_subclass_is_text():
    class Text(str):
        pass

    assert M.manage_adr(Text("a"), Text("b"), Text("c")) == "{}"


def test_fixed_results_check_only_arguments(tmp_path):
    missing = str(tmp_path / "nothing" / "here.gstore")
    assert M.search_code(missing, str(tmp_path / "no-repo"), "anything") == "[]"
    assert M.search_code(missing, "r", "p", limit=None) == "[]"
    assert M.search_code(missing, "r", "p", 7) == "[]"
    assert M.manage_adr("a", "b", "c") == "{}"
    assert not (tmp_path / "nothing").exists()


def test_boolean_conversions(tmp_path):
    db = str(tmp_path / "x.gstore")
    for value in (True, False, np.True_, np.False_, np.bool_(1)):
        assert M.trace_fan_with_body(db, "nothing", str(tmp_path), include_body=value) == "[]"
    assert M.search_nodes(db, "", exclude_entry_points=np.True_) == "[]"


def test_integer_like_values(tmp_path):
    db = str(tmp_path / "x.gstore")

    class Index:
        def __index__(self):
            return 2

    assert M.trace_fan(db, "nothing", depth=True) == "[]"
    assert M.trace_fan(db, "nothing", "both", Index()) == "[]"
    assert M.trace_fan(db, "nothing", depth=4294967295) == "[]"
    assert M.search_nodes(db, "", limit=0) == "[]"


def test_reimport_returns_first_module():
    code = textwrap.dedent("""
        import sys
        import mivora_py as first
        del sys.modules["mivora_py"]
        import mivora_py as second
        assert second is first
        print("same")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "same"


def test_subinterpreter_import_fails():
    code = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import mivora_py
        results = []
        for isolated in (True, False):
            interp = interpreters.create(isolated=isolated)
            interpreters.run_string(interp, '''
        try:
            import mivora_py
            print("imported")
        except ImportError:
            print("ImportError")
        ''')
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ImportError", "ImportError"]


def test_internal_fault_class():
    fault = M.InternalFault
    assert fault.__bases__ == (BaseException,)
    assert not issubclass(fault, Exception)
    assert "InternalFault" not in M.__all__
