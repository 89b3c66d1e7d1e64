# make demo: install what is needed, the package, and run the demonstration.
# make test: install the test dependencies and run every R and C++ test.
.PHONY: demo test install check

demo:
	tools/setup.sh demo
	R CMD INSTALL --preclean .
	rm -f src/*.o src/*.so
	TARNVOLE_DEMO_DIR=$$(mktemp -d) Rscript demo/tarnvole.R

test:
	tools/setup.sh test
	tools/run_tests.sh

install:
	R CMD INSTALL --preclean .
	rm -f src/*.o src/*.so

check:
	rm -f src/*.o src/*.so
	R CMD build .
	_R_CHECK_SYSTEM_CLOCK_=0 _R_CHECK_CRAN_INCOMING_=false \
	  R CMD check --as-cran tarnvole_*.tar.gz
