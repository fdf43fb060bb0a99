# A simulated digital multimeter, driven the way instrument vendors ship Tcl
# drivers: a namespace per module, procs with -option value arguments and
# defaults, keyed-list results, a status array, errors with an error code,
# and a completion callback run from the event loop.

namespace eval ::dmm {
    variable status
    array set status {state idle count 0}
    variable samples {}
    variable config {range 10 nplc 1 autozero true}
}

# -name value pairs laid over the defaults; an unknown option is an error.
proc ::dmm::Options {defaults argv} {
    if {[llength $argv] % 2} {
        return -code error -errorcode {DMM USAGE} "options must come in -name value pairs"
    }
    foreach {key value} $argv {
        set name [string range $key 1 end]
        if {[string index $key 0] ne "-" || ![dict exists $defaults $name]} {
            return -code error -errorcode [list DMM OPTION $key] "unknown option \"$key\""
        }
        dict set defaults $name $value
    }
    return $defaults
}

# The result as a keyed list: {key value} pairs, nested for sub-records.
proc ::dmm::configure {args} {
    variable config
    set config [Options $config $args]
    dict with config {
        set limits [list [list low [expr {-$range}]] [list high $range]]
        return [list [list range $range] [list nplc $nplc] [list autozero $autozero] [list limits $limits]]
    }
}

proc ::dmm::measure {channel args} {
    variable config
    set opts [Options {samples 1 mode dc} $args]
    set value [expr {[dict get $config range] / 8.0}]
    set meta [list [list mode [dict get $opts mode]] [list samples [dict get $opts samples]]]
    return [list [list channel $channel] [list value $value] [list unit V] [list meta $meta]]
}

proc ::dmm::selftest {args} {
    set opts [Options {level 1} $args]
    if {[dict get $opts level] > 2} {
        # The vendor's pattern: a message, its own trace text, an error code.
        set info "relay K3 did not open (level [dict get $opts level])"
        error "self-test failed: relay K3 stuck" $info {DMM SELFTEST 42}
    }
    return pass
}

# Start an acquisition; it completes from the event loop, updating the
# status array and calling -command with the number of samples.
proc ::dmm::acquire {count args} {
    variable status
    set opts [Options {command {} delay 10} $args]
    set status(state) busy
    after [dict get $opts delay] [list ::dmm::Finish $count [dict get $opts command]]
    return started
}

proc ::dmm::Finish {count command} {
    variable samples
    variable status
    set samples {}
    for {set i 0} {$i < $count} {incr i} {
        lappend samples [expr {sin($i / 100.0)}]
    }
    set status(count) $count
    set status(state) done
    if {$command ne ""} {
        {*}$command $count
    }
}

proc ::dmm::samples {} {
    variable samples
    return $samples
}

# Write the samples to a file, one per line; the name is used as given.
proc ::dmm::save {filename} {
    variable samples
    set f [open $filename w]
    puts $f [join $samples "\n"]
    close $f
    return $filename
}
