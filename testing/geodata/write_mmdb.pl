#!/usr/bin/perl
# Writes a MaxMind DB for tests from a JSON description:
#   {"database_type": "...", "ip_version": 6,
#    "types": {"field": "utf8_string" | "uint32" | "map" | "array" | ...},
#    "records": [{"network": "1.2.3.0/24", "data": ...}, ...]}
# Usage: write_mmdb.pl description.json out.mmdb
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

# The type "auto" (the root's, and that of map keys without a listed type)
# is taken from the value: an array of auto members, a map, {"__uint32": n}
# for an unsigned number, and text for anything else. So one file may hold
# records of different layouts, as some country databases do.
my $store = \&MaxMind::DB::Writer::Serializer::store_data;
{
    no warnings 'redefine';
    *MaxMind::DB::Writer::Serializer::store_data = sub {
        my ($self, $type, $data, $member, $key) = @_;
        if ($type eq 'auto') {
            return $store->($self, 'array', $data, 'auto', $key) if ref $data eq 'ARRAY';
            return $store->($self, 'uint32', $data->{__uint32}, undef, $key)
                if ref $data eq 'HASH' && exists $data->{__uint32};
            return $store->($self, 'map', $data, undef, $key) if ref $data eq 'HASH';
            return $store->($self, 'utf8_string', "$data", undef, $key);
        }
        return $store->(@_);
    };
}

my ($in, $out) = @ARGV;
open(my $fh, '<', $in) or die "open $in: $!";
local $/;
my $desc = decode_json(<$fh>);
close($fh);

my %types = %{ $desc->{types} || {} };
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => $desc->{ip_version} || 6,
    record_size           => 24,
    database_type         => $desc->{database_type},
    languages             => ['en'],
    description           => { en => 'test fixture' },
    alias_ipv6_to_ipv4    => ($desc->{ip_version} || 6) == 6 ? 1 : 0,
    remove_reserved_networks => 0,
    root_data_type        => 'auto',
    map_key_type_callback => sub { $types{ $_[0] } || 'auto' },
);
for my $r (@{ $desc->{records} }) {
    $tree->insert_network($r->{network}, $r->{data});
}
open(my $o, '>:raw', $out) or die "open $out: $!";
$tree->write_tree($o);
close($o);
