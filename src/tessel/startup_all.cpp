// Anchor of the shared library; the components are linked in whole.
