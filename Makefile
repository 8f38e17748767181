# Thin wrappers around scripts/qor, which does the work (venv, build, runs).
# PYTHON=/path/to/python3.12 picks the interpreter; ARGS=... goes to the
# command (pytest for `test`).

QOR := bash scripts/qor

.PHONY: all demo test bench install format-check format ci clean

all: test

demo:
	PYTHON="$(PYTHON)" $(QOR) demo $(ARGS)

test:
	PYTHON="$(PYTHON)" $(QOR) test $(ARGS)

bench:
	PYTHON="$(PYTHON)" $(QOR) bench $(ARGS)

install:
	PYTHON="$(PYTHON)" $(QOR) install

format-check:
	PYTHON="$(PYTHON)" $(QOR) format-check

format:
	PYTHON="$(PYTHON)" $(QOR) format

ci:
	bash .ci/run

clean:
	$(QOR) clean
