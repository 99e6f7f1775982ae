/* The shared library's own translation unit: every exported symbol comes from
 * the zvec_core archive, linked whole. */
