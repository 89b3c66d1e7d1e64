# make demo: install what is needed, the package, and run the demonstration.
# make test: install the test dependencies (only what is missing) and run
#   every R and C++ test.
# make check: the same dependencies with LaTeX and qpdf, then R CMD check
#   --as-cran on a built tarball.
# Every build happens in a temporary copy of the checkout (tools/testlib.sh).
.PHONY: demo test install check

demo:
	tools/setup.sh demo
	tools/install.sh
	TARNVOLE_DEMO_DIR=$$(mktemp -d) Rscript demo/tarnvole.R

test:
	tools/setup.sh test
	tools/run_tests.sh

install:
	tools/install.sh

check:
	tools/setup.sh check
	tools/check.sh
