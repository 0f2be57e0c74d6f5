# Filled in by the parser build step.
