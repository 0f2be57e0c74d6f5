#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "mivora_py", "", -1, nullptr};
PyMODINIT_FUNC PyInit_mivora_py(void) { return PyModule_Create(&module_def); }
