#!/usr/bin/perl
# fixperms.pl: checks the owner, group and mode of the system's well-known
# paths and of Tolvern's own files against the table below, and with -r
# repairs what differs. Run weekly by Tolvern's built-in job "Mac OS X Repair
# Permissions" (with -r); its output goes to the job's log.
#
#   fixperms.pl [-r] [-n]
#     -r  repair what differs (without it, only report)
#     -n  with -r: say what would be repaired, change nothing
#
# Safe by default: a path that is missing is skipped, a symbolic link is
# never followed or changed, a group the system does not have is not
# checked, and every change goes through a descriptor opened without
# following links. Exit status 0 when everything is (now) as the table says,
# 1 when something is still wrong or a repair failed, 2 for a usage error.
# Under a test root (TOLVERN_ROOT) every path lies inside that root.
use strict;
use warnings;
use Fcntl qw(O_RDONLY O_NOFOLLOW O_NONBLOCK O_DIRECTORY S_IMODE S_ISDIR S_ISLNK);
use POSIX ();

# path, owner, group, mode. Debian's own values for its well-known paths.
my @TABLE = (
    ['/',                         'root', 'root',   0755],
    ['/etc',                      'root', 'root',   0755],
    ['/etc/passwd',               'root', 'root',   0644],
    ['/etc/group',                'root', 'root',   0644],
    ['/etc/shadow',               'root', 'shadow', 0640],
    ['/etc/gshadow',              'root', 'shadow', 0640],
    ['/etc/sudoers',              'root', 'root',   0440],
    ['/etc/sudoers.d',            'root', 'root',   0755],
    ['/etc/cron.d',               'root', 'root',   0755],
    ['/etc/cron.daily',           'root', 'root',   0755],
    ['/etc/cron.weekly',          'root', 'root',   0755],
    ['/etc/cron.monthly',         'root', 'root',   0755],
    ['/root',                     'root', 'root',   0700],
    ['/tmp',                      'root', 'root',   01777],
    ['/var/tmp',                  'root', 'root',   01777],
    ['/usr',                      'root', 'root',   0755],
    ['/usr/bin',                  'root', 'root',   0755],
    ['/usr/sbin',                 'root', 'root',   0755],
    ['/usr/lib',                  'root', 'root',   0755],
    ['/usr/libexec',              'root', 'root',   0755],
    ['/usr/bin/sudo',             'root', 'root',   04755],
    ['/usr/bin/passwd',           'root', 'root',   04755],
    ['/usr/bin/su',               'root', 'root',   04755],
    ['/var',                      'root', 'root',   0755],
    ['/var/log',                  'root', 'root',   0755],
    # Tolvern's own files.
    ['/usr/sbin/TolvernTool',     'root', undef,    04711],
    ['/usr/bin/tolvernctl',       'root', 'root',   0755],
    ['/usr/libexec/tolvern',      'root', 'root',   0755],
    ['/usr/libexec/tolvern/authorize', 'root', 'root', 04755],
    ['/usr/libexec/tolvern/launchctl', 'root', 'root', 0755],
    ['/usr/libexec/tolvern/periodic', 'root', 'root', 0755],
    ['/usr/share/dbus-1/system.d/com.orvane.Tolvern.conf', 'root', 'root', 0644],
    ['/usr/share/polkit-1/actions/com.orvane.tolvern.policy', 'root', 'root', 0644],
    ['/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist', 'root', undef, 0644],
    ['/Library/Preferences/ByHost', 'root', 'root', 0755],
    ['/Library/Application Support/Tolvern', 'root', 'root', 0755],
);

my ($repair, $dryRun) = (0, 0);
for my $argument (@ARGV) {
    if ($argument eq '-r') { $repair = 1 }
    elsif ($argument eq '-n') { $dryRun = 1 }
    else { print STDERR "usage: fixperms.pl [-r] [-n]\n"; exit 2 }
}

my $root = $ENV{TOLVERN_ROOT} // '';
$root = '' unless $root =~ m{^/} && -d $root;
$root =~ s{/+$}{};

my ($checked, $wrong, $repaired, $failed) = (0, 0, 0, 0);
print 'fixperms: checking owner and mode', ($repair ? ($dryRun ? ' (dry run)' : ' and repairing') : ''),
      ' at ', POSIX::strftime('%Y-%m-%d %H:%M:%S', localtime), "\n";

for my $row (@TABLE) {
    my ($path, $owner, $group, $mode) = @$row;
    my $full = $path eq '/' ? ($root || '/') : $root . $path;
    my @st = lstat($full);
    next unless @st;    # not installed here
    my $isDir = S_ISDIR($st[2]);
    if (S_ISLNK($st[2])) {
        print "skipped $path: a symbolic link\n";
        next;
    }
    $checked++;
    my $uid = getpwnam($owner);
    my $gid = defined $group ? getgrnam($group) : undef;
    my @problems;
    push @problems, sprintf('owner %s, not %s', name_of_user($st[4]), $owner)
        if defined $uid && $st[4] != $uid;
    push @problems, sprintf('group %s, not %s', name_of_group($st[5]), $group)
        if defined $gid && $st[5] != $gid;
    push @problems, sprintf('mode %04o, not %04o', S_IMODE($st[2]), $mode)
        if S_IMODE($st[2]) != $mode;
    unless (@problems) {
        print "ok $path\n";
        next;
    }
    $wrong++;
    print "wrong $path: ", join('; ', @problems), "\n";
    next unless $repair;
    if ($dryRun) {
        print "would repair $path\n";
        next;
    }
    if (repair_path($full, $isDir, $uid, $gid, $mode, $st[1])) {
        print "repaired $path\n";
        $repaired++;
    } else {
        print "FAILED to repair $path: $!\n";
        $failed++;
    }
}

my $left = $wrong - $repaired;
print "fixperms: $checked checked, $wrong wrong, $repaired repaired",
      ($failed ? ", $failed failed" : ''), "\n";
exit(($failed || ($left && !$dryRun) || ($dryRun && $wrong)) ? 1 : 0);

sub name_of_user { my $n = getpwuid($_[0]); return defined $n ? $n : $_[0] }
sub name_of_group { my $n = getgrgid($_[0]); return defined $n ? $n : $_[0] }

# Changes owner, group and mode through a descriptor opened without
# following a link, and only when it is still the file that was looked at.
sub repair_path {
    my ($full, $isDir, $uid, $gid, $mode, $inode) = @_;
    my $flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | ($isDir ? O_DIRECTORY : 0);
    sysopen(my $fh, $full, $flags) or return 0;
    my @now = stat($fh);
    return 0 unless @now && $now[1] == $inode;
    # A change of owner clears the set-user-ID bit: owner first, mode after.
    if ((defined $uid && $now[4] != $uid) || (defined $gid && $now[5] != $gid)) {
        chown(defined $uid ? $uid : -1, defined $gid ? $gid : -1, $fh) or return 0;
    }
    chmod($mode, $fh) or return 0;
    close($fh);
    return 1;
}
