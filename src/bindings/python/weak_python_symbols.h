#pragma once
// Included first in every binding unit (see CMakeLists.txt).
//
// The init entry point refuses interpreters other than 3.13 with an ImportError that names both
// versions. For that refusal to be reachable, another interpreter must be able to load the file
// first: the C-API functions that only 3.13 provides, and that the binding library uses, are
// therefore referenced weakly, so the dynamic loader does not reject the module before its entry
// point runs. Under 3.13 they resolve as usual; under any other version they are never called.
#pragma weak PyEval_GetFrameLocals
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak Py_IsFinalizing
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyErr_GetRaisedException
#pragma weak PyErr_SetRaisedException
#pragma weak PyObject_GetOptionalAttrString
