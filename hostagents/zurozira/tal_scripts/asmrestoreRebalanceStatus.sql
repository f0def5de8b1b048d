-- The number of operations (rebalances) still running on the disk group named by the argument.
WHENEVER SQLERROR EXIT SQL.SQLCODE
select count(*) from v$asm_operation o, v$asm_diskgroup g where o.group_number = g.group_number and g.name = upper('&1');
