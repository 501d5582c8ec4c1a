#!/bin/sh
echo "run from the sample volume"
