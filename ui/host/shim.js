/* Page shim: runs first in every built-in page. Not written yet. */
