-- Brings back the disks still being dropped from the disk group named by the first argument (an ASM name) and
-- rebalances it with the power of the second.
WHENEVER SQLERROR EXIT SQL.SQLCODE
alter diskgroup &1 undrop disks;
alter diskgroup &1 rebalance power &2;
