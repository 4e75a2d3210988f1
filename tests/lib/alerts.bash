# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced after harness.bash: the README's Prometheus alert rules, and
# which of them fire on a node's samples, by promtool's own rule tests.

# readme_rules README DIR: the alert rules of the README's Monitoring
# section, as it shows them, in DIR/rules.yml, and without their
# annotations (which a rule's test would have to restate: what fires, and
# with which labels, is what is tested) in DIR/firing.yml; sets $alerts,
# their names.
readme_rules() {
	doc_block "$1" Monitoring 3 >"$2/rules.yml"
	alerts=$(sed -n 's/^ *- alert: //p' "$2/rules.yml")
	[ -n "$alerts" ] || bail_out "the README's Monitoring section shows no alert rule"
	awk '/^ *annotations:/ { skip = match($0, /[^ ]/); next }
		skip && match($0, /[^ ]/) > skip { next } { skip = 0; print }' "$2/rules.yml" >"$2/firing.yml"
}

# alerts_fired DIR SAMPLES MINUTES [stale]: the alerts of readme_rules (in
# DIR) that fire on SAMPLES (lines of the exposition format, scraped from
# instance n1) held for MINUTES, apart by blanks; node_exporter's time of
# the file (node_textfile_mtime_seconds), where SAMPLES hold it, that of
# each minute's scrape (time() then), or with stale, of the first.
alerts_fired() {
	local alert sample name labels values
	{
		printf 'rule_files: [%s]\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n' "$1/firing.yml"
		while IFS= read -r sample; do
			[ -n "$sample" ] || continue
			values=${sample##* }x$(($3 + 10)) sample=${sample% *}
			name=${sample%%\{*} labels=''
			[ "$name" = "$sample" ] || labels=${sample#*\{} labels=${labels%\}},
			[ "$name" != node_textfile_mtime_seconds ] || values=0+60x$(($3 + 10))
			[ "$name" != node_textfile_mtime_seconds ] || [ "${4:-}" != stale ] || values=0x$(($3 + 10))
			printf "      - series: '%s{%sinstance=\"n1\",job=\"node\"}'\n        values: '%s'\n" "$name" "$labels" "$values"
		done <<<"$2"
		printf '    alert_rule_test:\n'
	} >"$1/alerts.yml"
	for alert in $alerts; do
		cp "$1/alerts.yml" "$1/alert-$alert.yml"
		# Whatever its labels: it fires where a test that wants none fails.
		printf '      - eval_time: %sm\n        alertname: %s\n        exp_alerts: []\n' "$3" "$alert" >>"$1/alert-$alert.yml"
		promtool test rules "$1/alert-$alert.yml" >"$1/alert-$alert.log" 2>&1 && continue
		grep -q 'alertname: *'"$alert" "$1/alert-$alert.log" || bail_out "promtool test rules failed: $(head -n 3 "$1/alert-$alert.log")"
		echo "$alert"
	done | tr '\n' ' ' | sed 's/ $//'
}
