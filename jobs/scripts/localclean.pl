#!/usr/bin/perl
# localclean.pl: removes the translations (message catalogues and manual
# pages) of the languages that are not to be kept. Run monthly by Tolvern's
# built-in job "Mac OS X Remove Localized Files"; its output goes to the
# job's log.
#
#   localclean.pl [-n]
#     -n  say what would be removed, remove nothing
#
# The languages to keep come from the job's configuration value "languages"
# (TOLVERN_CONFIG_PERL, as Tolvern hands it to the job): a list of locale
# names ("en", "de", "pt_BR"), as an array or as one text separated by
# spaces, commas or colons. A folder is kept when its whole name or its
# language (the part before "_", "@" or ".") is listed. Safe by default:
# with no list configured nothing is removed. Only the language folders of
# /usr/share/locale and /usr/share/man are looked at; nothing is followed
# through a symbolic link, and "C", "POSIX", "en" and the manual sections
# (man1 ...) always stay. Exit status 0 on success, 1 when something could
# not be removed or the configuration cannot be read, 2 for a usage error.
# Under a test root (TOLVERN_ROOT) every path lies inside that root.
use strict;
use warnings;
use Fcntl qw(:mode);
use POSIX ();

my $dryRun = 0;
for my $argument (@ARGV) {
    if ($argument eq '-n') { $dryRun = 1 }
    else { print STDERR "usage: localclean.pl [-n]\n"; exit 2 }
}

my $root = $ENV{TOLVERN_ROOT} // '';
$root = '' unless $root =~ m{^/} && -d $root;
$root =~ s{/+$}{};

print 'localclean: ', ($dryRun ? 'dry run ' : ''), 'at ',
      POSIX::strftime('%Y-%m-%d %H:%M:%S', localtime), "\n";

my $config = {};
if (defined $ENV{TOLVERN_CONFIG_PERL} && length $ENV{TOLVERN_CONFIG_PERL}) {
    my $parsed = eval { parse_perl_form($ENV{TOLVERN_CONFIG_PERL}) };
    if (!defined $parsed || ref $parsed ne 'HASH') {
        print "localclean: the job's configuration cannot be read",
              ($@ ? ": $@" : "\n");
        exit 1;
    }
    $config = $parsed;
}

my @keep = languages_to_keep($config->{languages});
unless (@keep) {
    print "localclean: no languages to keep are configured (the value \"languages\"); nothing removed\n";
    exit 0;
}
my %keep = map { $_ => 1 } (@keep, 'C', 'POSIX', 'en');
print 'localclean: keeping ', join(', ', sort keys %keep), "\n";

my ($removedFolders, $failures) = (0, 0);
for my $base ('/usr/share/locale', '/usr/share/man') {
    my $dir = $root . $base;
    next unless -d $dir && !-l $dir;
    opendir(my $dh, $dir) or do { print "cannot read $base: $!\n"; $failures++; next };
    for my $name (sort grep { $_ ne '.' && $_ ne '..' } readdir($dh)) {
        my $full = "$dir/$name";
        next if -l $full || !-d _;
        next if $base eq '/usr/share/man' && $name =~ /^(man|cat)/;
        my ($language) = $name =~ /^([^_@.]+)/;
        next if $keep{$name} || (defined $language && $keep{$language});
        if ($dryRun) {
            print "would remove $base/$name\n";
            next;
        }
        if (remove_tree($full)) {
            print "removed $base/$name\n";
            $removedFolders++;
        } else {
            print "FAILED to remove all of $base/$name\n";
            $failures++;
        }
    }
    closedir($dh);
}
print "localclean: $removedFolders folders removed", ($failures ? ", $failures failures" : ''), "\n";
exit($failures ? 1 : 0);

sub languages_to_keep {
    my ($entry) = @_;
    return () unless defined $entry;
    my $value = ref $entry eq 'HASH' ? $entry->{varString} : $entry;
    return () unless defined $value;
    my @items;
    if (ref $value eq 'ARRAY') {
        @items = map { ref $_ eq 'SCALAR' ? $$_ : $_ } @$value;
    } else {
        my $text = ref $value eq 'SCALAR' ? $$value : $value;
        @items = split /[\s,:]+/, $text;
    }
    return grep { defined $_ && /^[A-Za-z0-9_@.+-]+$/ } @items;
}

# Removes a folder and what is inside it without following links.
sub remove_tree {
    my ($path) = @_;
    my @st = lstat($path);
    return 1 unless @st;
    if (S_ISDIR($st[2])) {
        opendir(my $dh, $path) or return 0;
        my @names = grep { $_ ne '.' && $_ ne '..' } readdir($dh);
        closedir($dh);
        my $ok = 1;
        $ok = remove_tree("$path/$_") && $ok for @names;
        return rmdir($path) && $ok;
    }
    return unlink($path);
}

# Reads the one-line Perl text form of the job's configuration without
# evaluating it: hashes { "key" => value, ... }, arrays [ ... ], and leaves
# \"text" or \number. Dies on anything else.
sub parse_perl_form {
    my ($text) = @_;
    my $pos = 0;
    my $value = parse_value(\$text, \$pos);
    skip_space(\$text, \$pos);
    die "unexpected text at offset $pos\n" if $pos < length $text;
    return $value;
}

sub skip_space { my ($t, $p) = @_; $$p++ while $$p < length($$t) && substr($$t, $$p, 1) =~ /\s/ }

sub parse_value {
    my ($t, $p) = @_;
    skip_space($t, $p);
    my $c = substr($$t, $$p, 1);
    if ($c eq '{') {
        $$p++;
        my %hash;
        skip_space($t, $p);
        if (substr($$t, $$p, 1) eq '}') { $$p++; return \%hash }
        while (1) {
            skip_space($t, $p);
            my $key = parse_string($t, $p);
            skip_space($t, $p);
            die "expected => at offset $$p\n" unless substr($$t, $$p, 2) eq '=>';
            $$p += 2;
            $hash{$key} = parse_value($t, $p);
            skip_space($t, $p);
            my $next = substr($$t, $$p++, 1);
            return \%hash if $next eq '}';
            die "expected , or } at offset $$p\n" unless $next eq ',';
        }
    }
    if ($c eq '[') {
        $$p++;
        my @array;
        skip_space($t, $p);
        if (substr($$t, $$p, 1) eq ']') { $$p++; return \@array }
        while (1) {
            push @array, parse_value($t, $p);
            skip_space($t, $p);
            my $next = substr($$t, $$p++, 1);
            return \@array if $next eq ']';
            die "expected , or ] at offset $$p\n" unless $next eq ',';
        }
    }
    if ($c eq '\\') {
        $$p++;
        if (substr($$t, $$p, 1) eq '"') {
            my $s = parse_string($t, $p);
            return \$s;
        }
        die "expected a number at offset $$p\n"
            unless substr($$t, $$p) =~ /^(-?[0-9][0-9.eE+-]*)/;
        $$p += length $1;
        my $n = $1;
        return \$n;
    }
    die "unexpected character at offset $$p\n";
}

# A double-quoted string with backslash escapes (\\ \" \$ \@ \n \t \r \xHH \x{..}).
sub parse_string {
    my ($t, $p) = @_;
    die "expected a string at offset $$p\n" unless substr($$t, $$p, 1) eq '"';
    $$p++;
    my $s = '';
    while ($$p < length $$t) {
        my $c = substr($$t, $$p++, 1);
        return $s if $c eq '"';
        if ($c eq '\\') {
            my $e = substr($$t, $$p++, 1);
            if ($e eq 'n') { $s .= "\n" }
            elsif ($e eq 't') { $s .= "\t" }
            elsif ($e eq 'r') { $s .= "\r" }
            elsif ($e eq 'x' && substr($$t, $$p) =~ /^\{([0-9A-Fa-f]+)\}/) {
                $s .= chr(hex $1);
                $$p += length($1) + 2;
            } elsif ($e eq 'x' && substr($$t, $$p) =~ /^([0-9A-Fa-f]{2})/) {
                $s .= chr(hex $1);
                $$p += 2;
            } else { $s .= $e }
        } else {
            $s .= $c;
        }
    }
    die "unterminated string\n";
}
